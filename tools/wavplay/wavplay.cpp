// wavplay: plays a WAV file to an audio endpoint of the simulated PC and
// records one from it, as an ordinary Windows audio application would
// (through simhost, the machine of ZX8_MACHINE).
//
//   wavplay list
//   wavplay play <endpoint> <file.wav>
//   wavplay record <endpoint> <file.wav> --seconds S
//
// <endpoint>: an endpoint's name as "list" shows it, or its number there.
// play takes the file's rate and channel count; record the endpoint's own
// default format, written as a 24-bit PCM WAV file. Each prints what it
// played or recorded, then each card's counts of the run (the switches the
// driver's ASIO engine signalled with no read pending, the blocks the card
// replayed: a stream's underruns); a failure prints the system's text beside
// its error number ("the device has been removed (1617)").
#include <sndfile.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audioclient/audio_client.h"
#include "base/machine_root.h"
#include "machine/card_counts.h"
#include "win32/error.h"

namespace {

using namespace std::chrono_literals;
using audioclient::Stream;

// "what: the system's text (N)" for a failure with a Win32 error number.
std::string failure_text(const std::exception& x) {
    std::string what = x.what();
    const auto* e = dynamic_cast<const audioclient::Error*>(&x);
    if (!e) return what;
    const std::string suffix = " (error " + std::to_string(e->error()) + ")";
    if (what.size() >= suffix.size() && what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0)
        what.resize(what.size() - suffix.size());
    std::u16string t(win32::system_message(e->error()));
    while (!t.empty() && (t.back() == u'\n' || t.back() == u'\r' || t.back() == u'.')) t.pop_back();
    std::string text;
    for (char16_t c : t) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return what + ": " + (text.empty() ? std::string("error") : text) + " (" + std::to_string(e->error()) + ")";
}

int usage() {
    std::fprintf(stderr,
                 "usage: wavplay list\n"
                 "       wavplay play <endpoint> <file.wav>\n"
                 "       wavplay record <endpoint> <file.wav> --seconds S\n");
    return 2;
}

// The container layout of the pin's format.
struct Layout {
    uint32_t channels = 0;
    uint32_t container = 0;  // bytes per sample
    uint32_t valid = 0;      // bits
};

Layout layout_of(const Stream& s) {
    const auto& w = s.format().WaveFormatExt;
    Layout l;
    l.channels = w.Format.nChannels;
    l.container = w.Format.nBlockAlign / w.Format.nChannels;
    l.valid = w.Format.wFormatTag == 0xFFFE && w.Samples.wValidBitsPerSample ? w.Samples.wValidBitsPerSample
                                                                              : w.Format.wBitsPerSample;
    return l;
}

// What a stream carried: frames, seconds and its format.
void report(const char* verb, const char* preposition, const std::string& endpoint, uint64_t frames, uint32_t rate,
            const Layout& l) {
    std::printf("wavplay: %s %llu frames (%.3f s) %s %s: %u channels, %u Hz, %u-bit in %u-byte containers\n", verb,
                static_cast<unsigned long long>(frames), rate ? double(frames) / rate : 0.0, preposition,
                endpoint.c_str(), l.channels, rate, l.valid, l.container);
}

// 32-bit full-scale samples (libsndfile's int form) into the pin's
// containers (little-endian, the valid bits at the top, the rest zero).
void pack(const Layout& l, const int* in, size_t samples, std::vector<uint8_t>& out) {
    out.resize(samples * l.container);
    const uint32_t keep = l.valid >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> l.valid);
    for (size_t i = 0; i < samples; ++i) {
        const uint32_t v = static_cast<uint32_t>(in[i]) & keep;
        for (uint32_t b = 0; b < l.container; ++b) out[i * l.container + b] = uint8_t(v >> (8 * (4 - l.container + b)));
    }
}

void unpack(const Layout& l, const uint8_t* in, size_t samples, std::vector<int>& out) {
    out.resize(samples);
    for (size_t i = 0; i < samples; ++i) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < l.container; ++b) v |= uint32_t(in[i * l.container + b]) << (8 * (4 - l.container + b));
        out[i] = static_cast<int>(v);
    }
}

int list() {
    for (bool capture : {false, true}) {
        const auto all = audioclient::list_endpoints(capture);
        std::printf("%s endpoints:\n", capture ? "capture" : "render");
        for (size_t i = 0; i < all.size(); ++i) std::printf("  %zu  %s\n", i, all[i].name.c_str());
    }
    return 0;
}

int play(const std::string& endpoint, const char* file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file, SFM_READ, &info);
    if (!f) {
        std::fprintf(stderr, "wavplay: %s: %s\n", file, sf_strerror(nullptr));
        return 1;
    }
    int result = 0;
    try {
        const auto e = audioclient::find_endpoint(false, endpoint);
        auto s = Stream::open(e, {uint32_t(info.samplerate), uint16_t(info.channels), 24});
        const Layout l = layout_of(*s);
        const size_t packet_frames = size_t(info.samplerate) / 100;  // 10 ms
        std::vector<int> samples;
        std::vector<uint8_t> bytes;
        size_t pending = 0;  // bytes of `bytes` not taken yet
        size_t offset = 0;
        uint64_t written = 0;
        bool end = false, running = false;
        for (;;) {
            // Offer packets until the pin takes less than a packet.
            for (;;) {
                if (pending == 0 && !end) {
                    samples.resize(packet_frames * size_t(info.channels));
                    const sf_count_t got = sf_readf_int(f, samples.data(), sf_count_t(packet_frames));
                    if (got <= 0) {
                        end = true;
                    } else {
                        pack(l, samples.data(), size_t(got) * size_t(info.channels), bytes);
                        pending = bytes.size();
                        offset = 0;
                    }
                }
                if (pending == 0) break;
                const uint32_t used = s->write(bytes.data() + offset, uint32_t(pending));
                offset += used;
                pending -= used;
                written += used;
                if (pending) break;  // the pin is full
            }
            if (!running) {
                s->run();
                running = true;
            }
            if (end && pending == 0) break;
            std::this_thread::sleep_for(5ms);
        }
        // Everything written plays out (the card's own buffer too).
        for (int i = 0; i < 100000 && s->position().PlayOffset < written; ++i) std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(50ms);
        report("played", "to", e.name, written / (l.container * l.channels), uint32_t(info.samplerate), l);
    } catch (const std::exception& x) {
        std::fprintf(stderr, "wavplay: %s\n", failure_text(x).c_str());
        result = 1;
    }
    sf_close(f);
    return result;
}

int record(const std::string& endpoint, const char* file, double seconds) {
    int result = 0;
    try {
        const auto e = audioclient::find_endpoint(true, endpoint);
        const WAVEFORMATEX& d = e.default_format.Format;
        const audioclient::Request want{d.nSamplesPerSec ? d.nSamplesPerSec : 48000u,
                                        d.nChannels ? d.nChannels : uint16_t(2), 24};
        auto s = Stream::open(e, want);
        const Layout l = layout_of(*s);
        SF_INFO info{};
        info.samplerate = int(want.rate);
        info.channels = int(l.channels);
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> f(sf_open(file, SFM_WRITE, &info), sf_close);
        if (!f) {
            std::fprintf(stderr, "wavplay: %s: %s\n", file, sf_strerror(nullptr));
            return 1;
        }
        const uint64_t total = uint64_t(seconds * want.rate + 0.5);
        const uint32_t frame = s->frame_bytes();
        std::vector<uint8_t> bytes(size_t(want.rate / 10) * frame);  // up to 100 ms a read
        std::vector<int> samples;
        s->run();
        for (uint64_t frames = 0; frames < total;) {
            const uint32_t want_bytes = uint32_t(std::min<uint64_t>(bytes.size() / frame, total - frames) * frame);
            const uint32_t got = s->read(bytes.data(), want_bytes);
            if (got) {
                unpack(l, bytes.data(), got / l.container, samples);
                sf_writef_int(f.get(), samples.data(), sf_count_t(got / frame));
                frames += got / frame;
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
        s->stop();
        if (sf_close(f.release()) != 0) {
            std::fprintf(stderr, "wavplay: %s: not written completely\n", file);
            result = 1;
        } else {
            report("recorded", "from", e.name, total, want.rate, l);
        }
    } catch (const std::exception& x) {
        std::fprintf(stderr, "wavplay: %s\n", failure_text(x).c_str());
        result = 1;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "list" && argc == 2) {
        try {
            return list();
        } catch (const std::exception& x) {
            std::fprintf(stderr, "wavplay: %s\n", failure_text(x).c_str());
            return 1;
        }
    }
    // The cards' counts of the run.
    const auto counted = machine::ask_all_card_counts(base::machine_root());
    const auto counts = [&](int result) {
        machine::print_counts(stdout, "wavplay", machine::counts_since(machine::ask_all_card_counts(base::machine_root()), counted));
        return result;
    };
    if (verb == "play" && argc == 4) return counts(play(argv[2], argv[3]));
    if (verb == "record" && argc == 6 && std::strcmp(argv[4], "--seconds") == 0) {
        char* end = nullptr;
        const double seconds = std::strtod(argv[5], &end);
        if (!end || *end || !(seconds > 0) || seconds > 3600) {
            std::fprintf(stderr, "wavplay: --seconds takes a number of seconds above 0 (at most 3600)\n");
            return 2;
        }
        return counts(record(argv[2], argv[3], seconds));
    }
    return usage();
}
