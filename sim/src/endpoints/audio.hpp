#pragma once
// The live-audio signal of the "/audio" stand-in: a repeating tone sequence, so a
// listener (or a test) can tell it from silence and from noise.
#include <cstdint>
#include <string>

namespace yvo::sim::audio {

constexpr int kSampleRate = 8000;
constexpr int kBlockSamples = 160; // 20 ms per frame
constexpr int kBlockMs = 20;
// Four rising notes of 200 ms with 50 ms gaps, then 500 ms of silence.
constexpr int kNoteSamples = 1600;
constexpr int kGapSamples = 400;
constexpr int kNotes = 4;
constexpr int kPeriodSamples = kNotes * (kNoteSamples + kGapSamples) + 4000;
constexpr double kNoteHz[kNotes] = {523.25, 659.25, 783.99, 1046.50};
// Peak of the tones at the default level, -26 dBFS: received voice audio is quiet, and the
// page raises it about 14 dB at its default volume.
constexpr int kAmplitude = 1642;

// The peak sample value of a level in dBFS (0 is full scale).
int amplitude_for_dbfs(double dbfs);
// Sample n of the endless signal.
int16_t sample_at(uint64_t n, int amplitude = kAmplitude);
// `count` samples from sample `first` on, as signed 16-bit little-endian bytes.
std::string pcm_block(uint64_t first, int count, int amplitude = kAmplitude);

} // namespace yvo::sim::audio
