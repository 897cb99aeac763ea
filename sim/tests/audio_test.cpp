/*
 * Checks the generated test tone through sample_at and pcm_block: the block bytes, note pitches
 * measured by zero crossings, silent gaps, peak level against kAmplitude or a dBFS setting, and
 * repetition every kPeriodSamples.
 */
#include "endpoints/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace yvo::sim::audio;

namespace {

// Sample i is two bytes, low byte first; going through uint16_t and then int16_t restores the
// sign.
int16_t decode(const std::string& bytes, size_t i) {
    auto lo = static_cast<uint8_t>(bytes[i * 2]);
    auto hi = static_cast<uint8_t>(bytes[i * 2 + 1]);
    return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

// Zero crossings over one note give its frequency.
double measured_hz(int note) {
    // Note n starts after n note-and-gap lengths; 41 samples are skipped at each end of the note.
    const uint64_t start = static_cast<uint64_t>(note) * (kNoteSamples + kGapSamples);
    int crossings = 0;
    for (uint64_t i = start + 41; i < start + kNoteSamples - 41; ++i)
        if ((sample_at(i) < 0) != (sample_at(i + 1) < 0))
            ++crossings;
    const double seconds = (kNoteSamples - 82) / static_cast<double>(kSampleRate);
    // A sine crosses zero twice per cycle, so half the crossings per second is the frequency.
    return crossings / 2.0 / seconds;
}

} // namespace

TEST(AudioSignal, BlocksAreTwentyMillisecondsOfLittleEndianSamples) {
    const std::string block = pcm_block(100, kBlockSamples);
    // 320 bytes: two per sample.
    ASSERT_EQ(block.size(), 320u);
    for (size_t i = 0; i < kBlockSamples; ++i)
        EXPECT_EQ(decode(block, i), sample_at(100 + i));
}

TEST(AudioSignal, NotesRiseAndGapsAreSilent) {
    for (int n = 0; n < kNotes; ++n)
        EXPECT_NEAR(measured_hz(n), kNoteHz[n], 8.0) << "note " << n;
    // A gap after each note and the closing pause are silent.
    EXPECT_EQ(sample_at(kNoteSamples + 10), 0);
    EXPECT_EQ(sample_at(kNotes * (kNoteSamples + kGapSamples) + 100), 0);
    // Loud enough to hear, never clipped, and repeating.
    int peak = 0;
    for (uint64_t i = 0; i < kPeriodSamples; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(sample_at(i))));
    EXPECT_GT(peak, kAmplitude * 9 / 10);
    EXPECT_LE(peak, kAmplitude);
    EXPECT_EQ(sample_at(12345), sample_at(12345 + kPeriodSamples));
}

TEST(AudioSignal, NotesStartAndEndWithoutAClick) {
    EXPECT_EQ(sample_at(0), 0);
    EXPECT_LT(std::abs(static_cast<int>(sample_at(kNoteSamples - 1))), 50);
}

TEST(AudioSignal, LevelFollowsTheFlag) {
    using namespace yvo::sim::audio;
    for (double dbfs : {0.0, -6.0, -26.0, -60.0}) {
        SCOPED_TRACE(dbfs);
        const int amplitude = amplitude_for_dbfs(dbfs);
        int peak = 0;
        for (uint64_t i = 0; i < kPeriodSamples; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(sample_at(i, amplitude))));
        // Peak relative to full scale in dB; for -6 dBFS the peak should be near 16420 of 32767.
        EXPECT_NEAR(20 * std::log10(peak / 32767.0), dbfs, 0.1);
    }
    EXPECT_EQ(amplitude_for_dbfs(-26), kAmplitude);
}
