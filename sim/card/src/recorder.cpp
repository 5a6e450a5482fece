#include "simcard/recorder.h"

#include <sndfile.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace simcard {
namespace {

class WavRecorder {
public:
    WavRecorder(std::string path, unsigned channels) : path_(std::move(path)), channels_(channels) {}
    ~WavRecorder() {
        if (file_) sf_close(file_);
    }
    // Creates the file at the first block's rate. FALSE when it cannot.
    bool open(double rate) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate + 0.5);
        info.channels = static_cast<int>(channels_);
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
        return file_ != nullptr;
    }
    void write(const int32_t* samples, unsigned channels, unsigned frames, double rate) {
        if (failed_) return;
        if (!file_ && !open(rate)) {
            failed_ = true;
            return;
        }
        frame_.assign(size_t(frames) * channels_, 0);
        for (unsigned f = 0; f < frames; ++f)
            for (unsigned ch = 0; ch < channels_ && ch < channels; ++ch)
                frame_[size_t(f) * channels_ + ch] = samples[size_t(ch) * frames + f] * 256;  // 24 bits, left-justified
        sf_writef_int(file_, frame_.data(), frames);
    }

private:
    std::string path_;
    unsigned channels_;
    SNDFILE* file_ = nullptr;
    bool failed_ = false;
    std::vector<int> frame_;
};

}  // namespace

void record_outputs(Card& card, const std::string& path, unsigned channels) {
    auto recorder = std::make_shared<WavRecorder>(path, channels);
    // Created now, so that a bad path is reported at once; rewritten with
    // the card's rate at the first block.
    if (!recorder->open(44100)) throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(nullptr));
    recorder = std::make_shared<WavRecorder>(path, channels);
    card.set_output_sink([recorder](const int32_t* samples, unsigned n, unsigned frames, double rate) {
        recorder->write(samples, n, frames, rate);
    });
}

}  // namespace simcard
