/*
 * Runs this build's programs as child processes inside one temporary folder per rig and collects
 * what they leave behind. Spawn merges a run's environment changes into the inherited environment,
 * forks, sends the two output streams to files and polls the child until it exits or passes the
 * time limit. PackImage writes plain segment files and hands them to the packer. Run starts the
 * writer and returns its exit code, times, console text and log. SegmentData and FlashAfter build
 * the input data and the flash contents the tests expect afterwards.
 */
#include "WriterRig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

// Spawn starts from a copy of the parent's environment, read through this, and then applies a
// run's additions.
extern char** environ;

namespace e2e {
namespace {

// Generous: the machine runs several sanitizer builds at once.
constexpr auto kRunLimit = std::chrono::seconds(120);

// A file that cannot be opened reads as an empty string rather than throwing.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The write is checked through the stream state, so a short or failed write throws with the path.
void WriteBytes(const fs::path& p, const Bytes& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// realSeconds and cpuSeconds stay 0 when the child is killed, because the timeout path returns
// before filling them.
struct Ended {
  int exitCode = -1;  // -1 when it had to be killed
  double realSeconds = 0;
  double cpuSeconds = 0;
};

// Starts `program` in `dir` with stdout and stderr into files and waits for it.
Ended Spawn(const fs::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const fs::path& dir, const fs::path& out,
            const fs::path& err) {
  // Splits each entry at its first '=', so values that contain '=' keep their remaining text.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // An empty value deletes the variable, so a caller can hide an inherited setting from the
    // child.
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  // The char* vectors point into envStrings and argStrings, which must outlive execve.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  std::vector<std::string> argStrings{prog};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Every string is prepared before fork, so the child only needs open, chdir, dup2 and execve.
  const std::string dirS = dir.string(), outS = out.string(), errS = err.string();

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int o = ::open(outS.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(errS.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit status 126 marks a set-up failure in the child, so it cannot be confused with the
    // program's own codes.
    if (o < 0 || e < 0 || ::chdir(dirS.c_str()) != 0) _exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(prog.c_str(), argv.data(), envp.data());
    // Reached only if execve returns, for example when the program path does not exist.
    _exit(127);
  }
  Ended ended;
  int status = 0;
  rusage usage{};
  // Polls with WNOHANG every millisecond so the deadline can be checked. wait4 also fills in the
  // child's resource usage.
  for (;;) {
    pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() - start > kRunLimit) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      // The blocking wait4 reaps the killed child. The default Ended carries exitCode -1.
      return ended;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ended.realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  ended.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // A child killed by a signal reports 128 plus the signal number, for example 137 for SIGKILL.
  ended.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended;
}

}  // namespace

fs::path BinDir() {
  // The environment variable overrides the folder that was compiled in.
  if (const char* d = std::getenv("ZT9300_TEST_BIN_DIR")) return d;
  return ZT_TEST_BIN_DIR;
}

Bytes SegmentData(std::size_t length, std::uint32_t salt) {
  Bytes d(length);
  // Xorshift steps on a 32-bit state seeded from the salt. Each byte takes bits 11 to 18 of the
  // state.
  std::uint32_t x = 0x9E3779B9u ^ (salt * 0x85EBCA6Bu);
  for (std::size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    d[i] = static_cast<std::uint8_t>(x >> 11);
  }
  return d;
}

Bytes FlashAfter(const Bytes& before, const std::vector<Segment>& segments) {
  Bytes flash = before;
  for (const Segment& s : segments) {
    const std::size_t start = static_cast<std::size_t>(s.bank) * decsim::kBankSize;
    // Rounds up to whole banks, so a segment one byte longer than a bank erases two banks.
    const std::size_t sectors = (s.data.size() + decsim::kBankSize - 1) / decsim::kBankSize;
    std::fill_n(flash.begin() + start, sectors * decsim::kBankSize, 0xFF);
    // AND models programming flash over erased bytes, where bits can only be cleared.
    for (std::size_t i = 0; i < s.data.size(); ++i) flash[start + i] &= s.data[i];
  }
  return flash;
}

WriterRig::WriterRig() {
  std::string templ = (fs::temp_directory_path() / "zt-writer-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the template string becomes the folder's name.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  dir_ = templ;
}

WriterRig::~WriterRig() {
  std::error_code ec;
  // Uses the error_code overload so the destructor never throws.
  fs::remove_all(dir_, ec);
}

void WriterRig::PackImage(const std::string& name, const std::vector<Segment>& segments) {
  // For name "a.img" with segments on banks 3 and 5, the arguments are <dir>/a.img,
  // 3:<dir>/a.img.seg0 and 5:<dir>/a.img.seg1.
  std::vector<std::string> args{(dir_ / name).string()};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    fs::path plain = dir_ / (name + ".seg" + std::to_string(i));
    WriteBytes(plain, segments[i].data);
    args.push_back(std::to_string(segments[i].bank) + ":" + plain.string());
  }
  Ended e = Spawn(BinDir() / "ZT9300KImagePack", args, {}, dir_, dir_ / "pack.out", dir_ / "pack.err");
  // The packer's standard error becomes the exception text. In that case the segment files stay in
  // place.
  if (e.exitCode != 0) throw std::runtime_error("ZT9300KImagePack failed: " + ReadText(dir_ / "pack.err"));
  for (std::size_t i = 0; i < segments.size(); ++i) fs::remove(dir_ / (name + ".seg" + std::to_string(i)));
}

RunResult WriterRig::Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const fs::path& program) {
  RunResult r;
  const fs::path out = dir_ / "writer.out", err = dir_ / "writer.err";
  Ended e = Spawn(program.empty() ? BinDir() / "ZT9300KWriterCmd" : program, args, env, dir_, out, err);
  r.exitCode = e.exitCode;
  r.realSeconds = e.realSeconds;
  r.cpuSeconds = e.cpuSeconds;
  r.console = ReadText(out);
  r.errors = ReadText(err);
  // log stays empty when the writer produced no log.txt in the folder.
  if (fs::exists(dir_ / "log.txt")) {
    std::string log = ReadText(dir_ / "log.txt");
    r.log = Bytes(log.begin(), log.end());
  }
  return r;
}

}  // namespace e2e
