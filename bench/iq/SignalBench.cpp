// The signal processing against established libraries on the same data:
// Fft against FFTW (split arrays, FFTW_MEASURE), FirDecimate with the stored
// designs against liquid-dsp's firdecim_rrrf with the same taps.
#include <fftw3.h>
#include <liquid/liquid.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "IqBench.h"
#include "IqSignal.h"

namespace {

std::vector<double> RandomDoubles(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

void CompareFft(int n, int transformsPerSample) {
  const auto re0 = RandomDoubles(static_cast<std::size_t>(n), 1), im0 = RandomDoubles(static_cast<std::size_t>(n), 2);
  // Repeated transforms of one buffer grow its values by at most n each time;
  // the counts here stay far from overflow, and the data is refreshed
  // (untimed) before every sample.
  std::vector<double> re(re0), im(im0);
  const double theta = -2.0 * 3.14159265358979323846 / n;
  const double ours = iqbench::MedianNs(
      [&] { re = re0, im = im0; },
      [&] {
        for (int i = 0; i < transformsPerSample; ++i) Fft(n, theta, re.data(), im.data());
        iqbench::KeepAlive(re.data());
      },
      transformsPerSample);

  double* fre = fftw_alloc_real(static_cast<std::size_t>(n));
  double* fim = fftw_alloc_real(static_cast<std::size_t>(n));
  fftw_iodim dim{n, 1, 1};
  fftw_plan plan = fftw_plan_guru_split_dft(1, &dim, 0, nullptr, fre, fim, fre, fim, FFTW_MEASURE);
  const double reference = iqbench::MedianNs(
      [&] {
        std::memcpy(fre, re0.data(), sizeof(double) * static_cast<std::size_t>(n));
        std::memcpy(fim, im0.data(), sizeof(double) * static_cast<std::size_t>(n));
      },
      [&] {
        for (int i = 0; i < transformsPerSample; ++i) fftw_execute_split_dft(plan, fre, fim, fre, fim);
        iqbench::KeepAlive(fre);
      },
      transformsPerSample);
  fftw_destroy_plan(plan);
  fftw_free(fre);
  fftw_free(fim);
  iqbench::Report({"Fft " + std::to_string(n) + " points", "transform", ours, "FFTW", reference,
                   n == 1024 ? 3.0 : 0.0});
}

IQ_BENCH(FftAgainstFftw) {
  CompareFft(1024, 64);
  CompareFft(65536, 8);
}

void CompareDecimate(const char* name, const double* taps, int tapCount, int factor) {
  constexpr int kBlock = 30000;  // a multiple of 3 and of 5
  const auto input = RandomDoubles(kBlock, 3);

  FirState fir;
  InitFir(fir, taps, factor, tapCount);
  std::vector<double> buffer(kBlock);
  const double ours = iqbench::MedianNs(
      [&] { buffer = input; },
      [&] {
        FirDecimate(fir, buffer.data(), kBlock);
        iqbench::KeepAlive(buffer.data());
      },
      kBlock);
  FreeFir(fir);

  std::vector<float> h(taps, taps + tapCount), x(input.begin(), input.end()), y(kBlock / factor);
  firdecim_rrrf q = firdecim_rrrf_create(static_cast<unsigned>(factor), h.data(), static_cast<unsigned>(tapCount));
  const double reference = iqbench::MedianNs(
      [] {},
      [&] {
        firdecim_rrrf_execute_block(q, x.data(), kBlock / factor, y.data());
        iqbench::KeepAlive(y.data());
      },
      kBlock);
  firdecim_rrrf_destroy(q);
  iqbench::Report({std::string("FirDecimate ") + name, "input sample", ours, "liquid-dsp", reference, 1.0});
}

IQ_BENCH(FirDecimateAgainstLiquid) {
  CompareDecimate("g_Lowpass151 by 3", g_Lowpass151, 151, 3);
  CompareDecimate("g_Lowpass251 by 5", g_Lowpass251, 251, 5);
}

}  // namespace
