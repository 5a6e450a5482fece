#include "simcard/recorder.h"

#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace simcard {
namespace {

// The grid chunk's words, as the host stores them (little-endian, IEEE
// doubles: the machines this runs on).
void put(std::vector<uint8_t>& out, const void* value, size_t bytes) {
    const auto* b = static_cast<const uint8_t*>(value);
    out.insert(out.end(), b, b + bytes);
}

class WavRecorder {
public:
    WavRecorder(std::string path, unsigned channels) : path_(std::move(path)), channels_(channels) {}
    ~WavRecorder() {
        if (!file_) return;
        sf_close(file_);
        set_header_rate();
        append_grid();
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
    void write(const int32_t* samples, unsigned channels, unsigned frames, const Card::GridPlace& at) {
        if (failed_) return;
        if (!file_ && !open(at.rate_hz)) {
            failed_ = true;
            return;
        }
        // A block that does not follow the previous one on its grid begins
        // a segment.
        if (segments_.empty() || at.rate_hz != segments_.back().rate_hz || at.epoch_ns != segments_.back().epoch_ns ||
            at.frame != next_grid_frame_)
            segments_.push_back(Segment{written_, at.frame, at.epoch_ns, at.rate_hz});
        next_grid_frame_ = at.frame + frames;
        frame_.assign(size_t(frames) * channels_, 0);
        for (unsigned f = 0; f < frames; ++f)
            for (unsigned ch = 0; ch < channels_ && ch < channels; ++ch)
                frame_[size_t(f) * channels_ + ch] = samples[size_t(ch) * frames + f] * 256;  // 24 bits, left-justified
        const auto n = static_cast<uint64_t>(sf_writef_int(file_, frame_.data(), frames));
        written_ += n;
        segment_frames_.resize(segments_.size());
        segment_frames_.back() += n;
        // The header follows the data at least once a second, so that the
        // file can be read while the card plays.
        const auto now = std::chrono::steady_clock::now();
        if (now - header_written_ >= std::chrono::milliseconds(500)) {
            header_written_ = now;
            sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
            set_header_rate();
        }
    }

private:
    struct Segment {
        uint64_t file_frame;
        uint64_t grid_frame;
        int64_t epoch_ns;
        double rate_hz;
    };

    // The rate of the audio the file holds: that of the segment with the
    // most frames (of equal ones the later). The file was opened at the
    // first block's rate, which may be a rate the card left before it
    // started.
    double held_rate() const {
        double rate = 0;
        uint64_t most = 0;
        for (size_t i = 0; i < segments_.size() && i < segment_frames_.size(); ++i)
            if (segment_frames_[i] >= most) {
                most = segment_frames_[i];
                rate = segments_[i].rate_hz;
            }
        return rate;
    }

    // Writes the held rate and its byte rate into the "fmt " chunk.
    void set_header_rate() {
        const double held = held_rate();
        if (held <= 0) return;
        std::FILE* f = std::fopen(path_.c_str(), "r+b");
        if (!f) return;
        char id[4];
        uint32_t size = 0;
        long at = 12;  // the first chunk after "RIFF" size "WAVE"
        while (std::fseek(f, at, SEEK_SET) == 0 && std::fread(id, 1, 4, f) == 4 && std::fread(&size, 4, 1, f) == 1) {
            if (std::memcmp(id, "fmt ", 4) == 0 && size >= 16) {
                const uint32_t rate = static_cast<uint32_t>(held + 0.5);
                const uint32_t bytes = rate * channels_ * 3;
                if (std::fseek(f, at + 12, SEEK_SET) == 0) {
                    std::fwrite(&rate, 4, 1, f);
                    std::fwrite(&bytes, 4, 1, f);
                }
                break;
            }
            at += 8 + static_cast<long>(size) + static_cast<long>(size & 1);
        }
        std::fclose(f);
    }

    // The "grid" chunk after the data (see recorder.h), and the RIFF size.
    void append_grid() {
        if (segments_.empty()) return;
        std::FILE* f = std::fopen(path_.c_str(), "r+b");
        if (!f) return;
        char riff[4] = {};
        if (std::fread(riff, 1, 4, f) == 4 && std::memcmp(riff, "RIFF", 4) == 0 && std::fseek(f, 0, SEEK_END) == 0) {
            long end = std::ftell(f);
            std::vector<uint8_t> chunk;
            if (end & 1) chunk.push_back(0);  // chunks start on even offsets
            const uint32_t size = static_cast<uint32_t>(segments_.size() * 32);
            put(chunk, "grid", 4);
            put(chunk, &size, 4);
            for (const Segment& s : segments_) {
                put(chunk, &s.file_frame, 8);
                put(chunk, &s.grid_frame, 8);
                put(chunk, &s.epoch_ns, 8);
                put(chunk, &s.rate_hz, 8);
            }
            const uint32_t riff_size = static_cast<uint32_t>(end + static_cast<long>(chunk.size()) - 8);
            if (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fseek(f, 4, SEEK_SET) == 0)
                std::fwrite(&riff_size, 4, 1, f);
        }
        std::fclose(f);
    }

    std::string path_;
    unsigned channels_;
    SNDFILE* file_ = nullptr;
    bool failed_ = false;
    std::vector<int> frame_;
    uint64_t written_ = 0;
    uint64_t next_grid_frame_ = 0;
    std::vector<Segment> segments_;
    std::vector<uint64_t> segment_frames_;  // frames written per segment
    std::chrono::steady_clock::time_point header_written_{};
};

}  // namespace

void record_outputs(Card& card, const std::string& path, unsigned channels) {
    auto recorder = std::make_shared<WavRecorder>(path, channels);
    // Created now, so that a bad path is reported at once; rewritten with
    // the card's rate at the first block.
    if (!recorder->open(44100)) throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(nullptr));
    recorder = std::make_shared<WavRecorder>(path, channels);
    card.set_output_sink([recorder](const int32_t* samples, unsigned n, unsigned frames, const Card::GridPlace& at) {
        recorder->write(samples, n, frames, at);
    });
}

}  // namespace simcard
