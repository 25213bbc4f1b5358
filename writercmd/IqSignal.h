// Signal processing of the I/Q side: FIR filters in double precision and in
// 16-bit integer arithmetic (plain filtering, decimation, polyphase
// interpolation, rational resampling), two stored low-pass designs, tone
// generators, a complex frequency shift, a radix-2 FFT, a Hann window and
// zero-stuffing.
//
// Every operation works on arrays the caller supplies and on an explicit filter
// record; the only other state is the time of the four tone generators. Nothing
// here reports an error: the caller keeps to the limits written at each
// operation (checked by assertions in debug and test builds; a shipped build
// leaves undone a call that it could not serve within the arrays' sizes), and
// a delay line that cannot be allocated throws std::bad_alloc.
//
// A filter's delay line is circular: sample x goes in at `position`, an output
// is y = sum over k of h[k] * d[(position + k) mod size] (h[0] weights the
// newest sample), then the position moves down by one, wrapping from 0 to
// size - 1. No sample is ever moved.
#pragma once

#include <cstdint>

// The record of a double-precision filter, fields in this order.
struct FirState {
  std::int32_t taps = 0;         // number of coefficients N
  std::int32_t factor = 0;       // decimation or interpolation factor; 0 for the resampler
  std::int32_t length = 0;       // N again; the resampler takes its tap count from here
  std::int32_t position = 0;     // delay-line index of the newest sample
  std::int32_t phase = 0;        // decimation phase, 0 .. factor - 1
  const double* coefficients = nullptr;  // h[0 .. N - 1], not owned
  double* delay = nullptr;       // circular input history; owned when InitFir/InitResampler made it
  std::int32_t up = 0;           // resampler up factor L
  std::int32_t down = 0;         // resampler down factor M
  std::int32_t accumulator = 0;  // resampler phase accumulator
};

// The record of a 16-bit filter, fields in this order. The delay line is the
// caller's.
struct FirState16 {
  std::int16_t taps = 0;
  std::int16_t factor = 0;
  std::int16_t position = 0;
  std::int16_t shift = 0;  // right shift of the 32-bit accumulator, 0 .. 31
  const std::int16_t* coefficients = nullptr;
  std::int16_t* delay = nullptr;
};

// --- set-up ---

// Allocates a zeroed delay line of `taps` doubles (the record's owner frees it
// with FreeFir); position and phase 0.
void InitFir(FirState& fir, const double* coefficients, std::int32_t factor, std::int32_t taps);
// The same on the caller's delay line of `taps` doubles, which it clears; also
// sets up and down, accumulator 0.
void InitFirWithBuffer(FirState& fir, const double* coefficients, double* delay, std::int16_t factor,
                       std::int16_t taps, std::int32_t up, std::int32_t down);
// A rational resampler by up/down: allocates a zeroed delay line of `taps`
// doubles (freed with FreeFir); factor 0, accumulator 0.
void InitResampler(FirState& fir, const double* coefficients, std::int32_t taps, std::int32_t up,
                   std::int32_t down);
// Fields from the arguments, position 0; the caller's delay line is not cleared.
void InitFir16(FirState16& fir, const std::int16_t* coefficients, std::int16_t* delay, std::int16_t factor,
               std::int16_t taps, std::int16_t shift);
// Frees a delay line that InitFir or InitResampler allocated and forgets it.
void FreeFir(FirState& fir);

// --- double-precision filters ---

// One output per input, in place; returns n.
std::int32_t FirRun(FirState& fir, double* samples, std::int32_t n);
// Keeps the outputs of the inputs whose phase is 0 (the phase lasts across
// calls) and writes them to the front of the same array; returns their number.
std::int32_t FirDecimate(FirState& fir, double* samples, std::int32_t n);
// Polyphase interpolation by the record's factor L (N a multiple of L): writes
// n * L outputs, no gain correction.
void FirInterpolate(FirState& fir, const double* input, std::int32_t n, double* output);
// Resampling by up/down (N a multiple of up, n <= 32767); output needs room
// for ceil(n * up / down) values; outputCount is set to the number written.
void Resample(FirState& fir, const double* input, std::int32_t n, double* output, std::int32_t& outputCount);

// --- 16-bit filters: 32-bit wrapping accumulator, arithmetic right shift, the
// low 16 bits kept (no saturation); n <= 32767 ---

std::int32_t FirRun16(FirState16& fir, std::int16_t* samples, std::int32_t n);
// n a multiple of the factor: one output per group of factor inputs, taken at
// the group's first sample; outputs to the front of the array.
std::int32_t FirDecimate16(FirState16& fir, std::int16_t* samples, std::int32_t n);
// N a multiple of the factor; writes n * factor outputs.
void FirInterpolate16(FirState16& fir, const std::int16_t* input, std::int32_t n, std::int16_t* output);

// --- other operations ---

// output[0 .. n * factor - 1] := 0, output[i * factor] := input[i]; returns n * factor.
std::int32_t ZeroStuff(std::int32_t factor, const double* input, std::int32_t n, double* output);

// Tones: output[i] = amplitude * cos or sin(6.2831924 * f * t), then
// t += 1 / fs, each generator with its own time t (0 at program start, never
// reset); n <= 32767.
void GenCosA(double fs, double f, double amplitude, double* output, std::int32_t n);
void GenCosB(double fs, double f, double amplitude, double* output, std::int32_t n);
void GenSinA(double fs, double f, double amplitude, double* output, std::int32_t n);
void GenSinB(double fs, double f, double amplitude, double* output, std::int32_t n);

// Multiplies (re, im) in place by the tone of generators B at f (n <= 32767);
// the tone runs on from call to call.
void ShiftFrequency(double* re, double* im, std::int32_t n, double fs, double f);

// Radix-2 FFT in place, natural order in and out, unscaled; n a power of two.
// theta = -2 pi / n gives the forward transform, +2 pi / n the inverse without
// the 1 / n.
void Fft(std::int32_t n, double theta, double* re, double* im);

// output[i] = 0.5 - 0.5 * cos(6.28316 * i / n), the periodic form.
void HannWindow(double* output, std::int32_t n);

// --- the stored designs and the device object's four filters ---

// Linear-phase equiripple low-pass designs. g_Lowpass151: pass band to 0.1333,
// stop band from 1/6 of the input rate (the half rate after decimation by 3).
// g_Lowpass251: pass band to 0.05, stop band from 0.068.
extern const double g_Lowpass151[151];
extern const double g_Lowpass251[251];

// Set up and freed by the device object (at most one exists at a time). The
// two of a kind share their coefficients and keep separate delay lines.
extern FirState g_Decim3A;
extern FirState g_Decim3B;
extern FirState g_Decim5A;
extern FirState g_Decim5B;
