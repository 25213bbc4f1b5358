int main(int argc, char** argv) {
  (void)argv;
  return argc == 3 ? 0 : 1;
}
