// A small ASIO host: lists the installed drivers from the registry, opens
// one through its class id, prints what it offers, and plays a WAV file
// through chosen outputs and/or records chosen inputs to one for a given
// time, calling the driver in the order hosts do.
//
//   asiohost list
//   asiohost info  <driver>
//   asiohost run   <driver> [--play FILE --out 0,1] [--record FILE --in 0,1] [--seconds S] [--buffer N]
//
// <driver> is a name from the list or its index there. A run ends with the
// count of buffer switches that came late or were missed (from the sample
// positions and time stamps the driver gives) and fails when any did, then
// each card's counts of the run: the switches the driver's ASIO engine
// signalled with no read pending (a failure too) and the blocks the card
// replayed.
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asiosdk/asio.h"
#include "asiosdk/registration.h"
#include "base/machine_root.h"
#include "machine/card_counts.h"
#include "com/objbase.h"
#include "win32/error.h"
#include "win32/mmtimer.h"
#include "win32/synch.h"
#include "win32/wait.h"

namespace {

// Drives one ASIO driver from the command line and reports how well it kept time. main parses the
// options and opens the driver; run loads the file to play, creates the buffers, starts the stream
// and polls a counter until enough buffers have passed. Meanwhile the driver calls back on its own
// thread, where account checks the timing and process converts samples between the driver's
// buffers and the vectors in g_run. That state is set up before start, and the samples are read
// again only after stop. The recording is written out at the end, from memory.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// The system's text for a Win32 code, beside the code: "text (1617)".
std::string system_text(DWORD code) {
    std::u16string t(win32::system_message(code));
    while (!t.empty() && (t.back() == u'\n' || t.back() == u'\r' || t.back() == u'.')) t.pop_back();
    if (!t.empty()) t[0] = static_cast<char16_t>(std::tolower(t[0]));
    // An unknown code with no text still comes out readable, as "error" with its number.
    return (t.empty() ? std::string("error") : narrow(t)) + " (" + std::to_string(code) + ")";
}

// An HRESULT: the Win32 code's text for one of facility Win32.
std::string hresult_text(HRESULT hr) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
    // The upper half 0x8007 marks a wrapped Win32 code, kept in the lower half: 0x80070005 gives
    // the text of code 5 followed by the full value.
    if ((static_cast<unsigned>(hr) & 0xFFFF0000u) == 0x80070000u) return system_text(hr & 0xFFFF) + ", " + hex;
    return hex;
}

// The ASIO result's meaning beside its number: "invalid mode (-997)".
std::string asio_text(ASIOError e) {
    const char* t = "error";
    switch (e) {
        case ASE_NotPresent: t = "not present"; break;
        case ASE_HWMalfunction: t = "hardware malfunction"; break;
        case ASE_InvalidParameter: t = "invalid parameter"; break;
        case ASE_InvalidMode: t = "invalid mode"; break;
        case ASE_SPNotAdvancing: t = "sample position not advancing"; break;
        case ASE_NoClock: t = "no clock"; break;
        case ASE_NoMemory: t = "no memory"; break;
        default: break;
    }
    return std::string(t) + " (" + std::to_string(e) + ")";
}

// Reads "0,1" as channels 0 and 1. An empty list stands for malformed input such as "0;1", "x" or
// "-1", and main refuses it where a file needs channels. A trailing comma is accepted.
std::vector<LONG> channel_list(const char* text) {
    std::vector<LONG> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p || v < 0) return {};
        out.push_back(static_cast<LONG>(v));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return {};
    }
    return out;
}

// Full-scale 32-bit samples to and from the driver's sample types.
int32_t from_sample(const void* buffer, LONG i, ASIOSampleType type) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    switch (type) {
        // Multiplied rather than shifted, so that negative samples are well defined: -32768
        // becomes -2147483648, which just fits.
        case ASIOSTInt16LSB: return int32_t(reinterpret_cast<const int16_t*>(b)[i]) * 65536;
        case ASIOSTInt24LSB: {
            const uint8_t* s = b + 3 * i;
            // The three little-endian bytes go to bits 8 to 31, which puts their sign bit at the
            // top: 00 00 80 becomes the most negative value.
            return static_cast<int32_t>((uint32_t{s[0]} << 8) | (uint32_t{s[1]} << 16) | (uint32_t{s[2]} << 24));
        }
        case ASIOSTInt32LSB: return reinterpret_cast<const int32_t*>(b)[i];
        // Scaled by 2147483647 so that 1.0 becomes the largest int32_t; 2147483648 would not fit.
        case ASIOSTFloat32LSB: return static_cast<int32_t>(reinterpret_cast<const float*>(b)[i] * 2147483647.0);
        case ASIOSTFloat64LSB: return static_cast<int32_t>(reinterpret_cast<const double*>(b)[i] * 2147483647.0);
        // These four types hold 16, 18, 20 or 24 valid bits at the low end of a 32-bit word.
        // Shifting by the unused count brings them to full scale, unsigned so that a negative
        // value shifts cleanly: -1 becomes -65536 here.
        case ASIOSTInt32LSB16: return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<const int32_t*>(b)[i]) << 16);
        case ASIOSTInt32LSB18: return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<const int32_t*>(b)[i]) << 14);
        case ASIOSTInt32LSB20: return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<const int32_t*>(b)[i]) << 12);
        case ASIOSTInt32LSB24: return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<const int32_t*>(b)[i]) << 8);
        // An unknown type records as silence.
        default: return 0;
    }
}

void to_sample(void* buffer, LONG i, ASIOSampleType type, int32_t v) {
    auto* b = static_cast<uint8_t*>(buffer);
    switch (type) {
        // Keeps the top bits and drops the rest without dither: 0x12345678 is stored as 0x1234.
        case ASIOSTInt16LSB: reinterpret_cast<int16_t*>(b)[i] = static_cast<int16_t>(v >> 16); break;
        case ASIOSTInt24LSB: {
            uint8_t* d = b + 3 * i;
            const auto u = static_cast<uint32_t>(v);
            // The lowest byte is dropped and the others stored low byte first: 0x12345678 becomes
            // 56 34 12.
            d[0] = static_cast<uint8_t>(u >> 8);
            d[1] = static_cast<uint8_t>(u >> 16);
            d[2] = static_cast<uint8_t>(u >> 24);
            break;
        }
        case ASIOSTInt32LSB: reinterpret_cast<int32_t*>(b)[i] = v; break;
        // Divided by 2147483648, so the most negative sample gives exactly -1.0.
        case ASIOSTFloat32LSB: reinterpret_cast<float*>(b)[i] = static_cast<float>(v / 2147483648.0); break;
        case ASIOSTFloat64LSB: reinterpret_cast<double*>(b)[i] = v / 2147483648.0; break;
        // The signed shift fills the upper bits with the sign, which leaves the value at the low
        // end of the word as this family of types wants it.
        case ASIOSTInt32LSB16: reinterpret_cast<int32_t*>(b)[i] = v >> 16; break;
        case ASIOSTInt32LSB18: reinterpret_cast<int32_t*>(b)[i] = v >> 14; break;
        case ASIOSTInt32LSB20: reinterpret_cast<int32_t*>(b)[i] = v >> 12; break;
        case ASIOSTInt32LSB24: reinterpret_cast<int32_t*>(b)[i] = v >> 8; break;
        // An unknown type leaves the driver's buffer as it was.
        default: break;
    }
}

// The run's state, shared with the callbacks on the driver's thread.
struct Run {
    IASIO* asio = nullptr;
    LONG size = 0;
    // The driver writes its buffer addresses into these elements, and types runs parallel to them,
    // so neither list may change once the buffers exist.
    std::vector<ASIOBufferInfo> infos;
    std::vector<ASIOSampleType> types;
    size_t outputs_first = 0;  // infos: the inputs, then the outputs
    std::vector<int32_t> play;  // interleaved, play_channels wide
    int play_channels = 0;
    size_t play_frame = 0;
    std::vector<int32_t> record;  // interleaved, the inputs
    size_t record_limit = 0;      // frames
    // Counted on the driver's thread and polled by run, hence atomic, like the other counters the
    // callbacks raise.
    std::atomic<long> switches{0};
    std::atomic<long> target{0};
    // Whether the driver accepted outputReady before the start; process calls it only then.
    bool output_ready = false;
    // The switches' timing: a switch the host got more than a buffer
    // period after the driver's time stamp came late; a position that
    // moved by more than one buffer says how many were missed.
    double period_ns = 0;
    // False until the first position came, because a gap needs an earlier position to be measured
    // from.
    bool have_position = false;
    uint64_t last_position = 0;
    std::atomic<long> late{0};
    std::atomic<long> missed{0};
    std::atomic<long> reset_requests{0};
};
// Global because the ASIO callbacks carry no pointer of the host's own.
Run g_run;

// Handles one half of the double buffer, frame by frame: the inputs are appended to the recording
// in the order of --in, the outputs filled from the file.
void process(LONG index) {
    Run& r = g_run;
    const size_t inputs = r.outputs_first;
    for (LONG f = 0; f < r.size; ++f) {
        // Buffers that arrive after the target was reached are not recorded, so the vector stays
        // within the space that run reserved.
        if (inputs && r.record.size() / inputs < r.record_limit)
            for (size_t c = 0; c < inputs; ++c) r.record.push_back(from_sample(r.infos[c].buffers[index], f, r.types[c]));
        for (size_t k = r.outputs_first; k < r.infos.size(); ++k) {
            const size_t ch = k - r.outputs_first;
            // Silence stays in place once the file has ended, or when outputs were chosen without
            // a file.
            int32_t v = 0;
            if (r.play_frame < r.play.size() / (r.play_channels ? r.play_channels : 1) &&
                ch < static_cast<size_t>(r.play_channels))
                v = r.play[r.play_frame * r.play_channels + ch];
            to_sample(r.infos[k].buffers[index], f, r.types[k], v);
        }
        ++r.play_frame;
    }
    // Told after the outputs are filled, since it declares this half finished.
    if (r.output_ready) r.asio->outputReady();
    // Raised last, so a buffer counts only when its samples have been handled.
    r.switches.fetch_add(1);
}

// ASIO splits 64-bit values into two 32-bit halves. The upper one is widened before the shift, so
// 1 and 2 give 4294967298.
uint64_t hilo(ULONG hi, ULONG lo) { return (uint64_t{hi} << 32) | lo; }

// One switch's position and time stamp (nanoseconds on timeGetTime's base).
void account(uint64_t position, uint64_t stamp_ns) {
    Run& r = g_run;
    const double now_ns = static_cast<double>(timeGetTime()) * 1e6;
    // With 512 frames at 48000 Hz the period is about 10.67 ms: a switch seen 11 ms after its
    // stamp is late, one seen after 10 ms is not.
    if (now_ns - static_cast<double>(stamp_ns) > r.period_ns) r.late.fetch_add(1);
    // A move from 1024 to 2560 with buffers of 512 is three buffers, so two were missed. An
    // ordinary step of one buffer does not get here.
    if (r.have_position && position > r.last_position + static_cast<uint64_t>(r.size))
        r.missed.fetch_add(static_cast<long>((position - r.last_position) / static_cast<uint64_t>(r.size)) - 1);
    r.have_position = true;
    r.last_position = position;
}

void buffer_switch(LONG index, ASIOBool) {
    // This form of the callback brings no time, so the driver is asked for it. If it has none, the
    // timing goes unchecked but the samples are still handled.
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    if (g_run.asio->getSamplePosition(&pos, &stamp) == ASE_OK)
        account(hilo(pos.hi, pos.lo), hilo(stamp.hi, stamp.lo));
    process(index);
}
ASIOTime* buffer_switch_time_info(ASIOTime* time, LONG index, ASIOBool) {
    const AsioTimeInfo& t = time->timeInfo;
    // Both values must be marked valid, because account compares the stamp and the position in one
    // step.
    if ((t.flags & (kSystemTimeValid | kSamplePositionValid)) == (kSystemTimeValid | kSamplePositionValid))
        account(hilo(t.samplePosition.hi, t.samplePosition.lo), hilo(t.systemTime.hi, t.systemTime.lo));
    process(index);
    return time;
}
void rate_changed(ASIOSampleRate) {}
LONG message(LONG selector, LONG value, void*, double*) {
    // Answering 1 lets the driver use buffer_switch_time_info in place of the plain callback.
    if (selector == kAsioSupportsTimeInfo) return 1;
    if (selector == kAsioResetRequest) {
        // Only noted here, on the driver's side; the polling loop in run sees the count, stops the
        // stream and reports a failure.
        g_run.reset_requests.fetch_add(1);
        return 1;
    }
    // The driver asks which selectors this host knows, and value names the one meant. It must list
    // the same selectors that are handled above.
    if (selector == 1 /* kAsioSelectorSupported */) return value == kAsioSupportsTimeInfo || value == kAsioResetRequest;
    return 0;
}

// Takes the first driver whose name or index equals the text. The caller owns the returned object
// and must release it; null means that the reason was already printed.
IASIO* open_driver(const std::string& which) {
    auto drivers = asiosdk::installed_drivers();
    for (size_t i = 0; i < drivers.size(); ++i) {
        if (narrow(drivers[i].name) != which && std::to_string(i) != which) continue;
        IASIO* asio = nullptr;
        // The class id is passed as the interface id too, because ASIO drivers have no separate
        // one.
        HRESULT hr = CoCreateInstance(drivers[i].clsid, nullptr, CLSCTX_INPROC_SERVER, drivers[i].clsid,
                                      reinterpret_cast<void**>(&asio));
        if (hr != S_OK || !asio) {
            std::fprintf(stderr, "asiohost: cannot create %s: %s\n", which.c_str(), hresult_text(hr).c_str());
            return nullptr;
        }
        if (!asio->init(nullptr)) {
            char text[124] = {};
            // The text has to be fetched before Release, while the driver object still exists.
            asio->getErrorMessage(text);
            std::fprintf(stderr, "asiohost: init failed: %s\n", text);
            asio->Release();
            return nullptr;
        }
        return asio;
    }
    std::fprintf(stderr, "asiohost: no driver %s\n", which.c_str());
    return nullptr;
}

int list() {
    auto drivers = asiosdk::installed_drivers();
    for (size_t i = 0; i < drivers.size(); ++i)
        std::printf("%zu: %s (%s)\n", i, narrow(drivers[i].name).c_str(), narrow(drivers[i].description).c_str());
    return 0;
}

// Fails only when the channel counts cannot be had; another query that fails just leaves its line
// out.
int info(IASIO* asio) {
    char name[32] = {};
    asio->getDriverName(name);
    std::printf("driver: %s, version %ld\n", name, static_cast<long>(asio->getDriverVersion()));
    LONG ins = 0, outs = 0;
    if (asio->getChannels(&ins, &outs) != ASE_OK) return 1;
    std::printf("channels: %ld inputs, %ld outputs\n", static_cast<long>(ins), static_cast<long>(outs));
    for (ASIOBool isInput : {ASIOTrue, ASIOFalse})
        for (LONG c = 0; c < (isInput ? ins : outs); ++c) {
            // Channel and direction are the question, the rest is filled in by the driver. Names
            // are printed with a limit of 32 characters, so one that fills its field needs no
            // terminator.
            ASIOChannelInfo ci{};
            ci.channel = c;
            ci.isInput = isInput;
            if (asio->getChannelInfo(&ci) == ASE_OK)
                std::printf("  %s %ld: %.32s, type %ld\n", isInput ? "in " : "out", static_cast<long>(c), ci.name,
                            static_cast<long>(ci.type));
        }
    LONG mn = 0, mx = 0, pref = 0, gran = 0;
    if (asio->getBufferSize(&mn, &mx, &pref, &gran) == ASE_OK)
        std::printf("buffer size: min %ld, max %ld, preferred %ld, granularity %ld\n", static_cast<long>(mn),
                    static_cast<long>(mx), static_cast<long>(pref), static_cast<long>(gran));
    ASIOSampleRate rate = 0;
    if (asio->getSampleRate(&rate) == ASE_OK) std::printf("sample rate: %.0f\n", rate);
    std::printf("rates:");
    // Asks whether a rate would be accepted and leaves the current one alone.
    for (double r : {32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0})
        if (asio->canSampleRate(r) == ASE_OK) std::printf(" %.0f", r);
    std::printf("\n");
    LONG inLatency = 0, outLatency = 0;
    if (asio->getLatencies(&inLatency, &outLatency) == ASE_OK)
        std::printf("latencies: input %ld, output %ld\n", static_cast<long>(inLatency), static_cast<long>(outLatency));
    ASIOClockSource clocks[32] = {};
    // Goes in as the room in the array and comes back as the number of clocks filled in.
    LONG n = 32;
    if (asio->getClockSources(clocks, &n) == ASE_OK)
        for (LONG i = 0; i < n; ++i)
            std::printf("clock %ld: %.32s%s\n", static_cast<long>(clocks[i].index), clocks[i].name,
                        clocks[i].isCurrentSource ? " (current)" : "");
    return 0;
}

// Checks files, channels and buffer size first, then streams, then reports. Gives 0 for a flawless
// run and 1 for a refusal or for a run with a fault, whose recording is still written.
int run(IASIO* asio, const char* play, const std::vector<LONG>& outs, const char* record, const std::vector<LONG>& ins,
        double seconds, LONG buffer) {
    Run& r = g_run;
    r.asio = asio;
    LONG numIn = 0, numOut = 0, mn = 0, mx = 0, pref = 0, gran = 0;
    ASIOSampleRate rate = 0;
    // A rate of zero is refused here because the buffer period is later divided by it.
    if (asio->getChannels(&numIn, &numOut) != ASE_OK || asio->getBufferSize(&mn, &mx, &pref, &gran) != ASE_OK ||
        asio->getSampleRate(&rate) != ASE_OK || rate <= 0) {
        std::fprintf(stderr, "asiohost: the driver gives no channels, buffer size or rate\n");
        return 1;
    }
    if (play) {
        SF_INFO si{};
        SNDFILE* f = sf_open(play, SFM_READ, &si);
        if (!f) {
            std::fprintf(stderr, "asiohost: cannot read %s: %s\n", play, sf_strerror(nullptr));
            return 1;
        }
        // The whole file is loaded beforehand, so that the callback reads memory and no disk.
        // Frames that the read does not deliver stay zero, which is silence.
        r.play.resize(static_cast<size_t>(si.frames) * si.channels);
        sf_readf_int(f, r.play.data(), si.frames);
        sf_close(f);
        r.play_channels = si.channels;
        // The file's channels go to the outputs in the order of --out, one to one, so the counts
        // must agree.
        if (static_cast<size_t>(si.channels) != outs.size()) {
            std::fprintf(stderr, "asiohost: %s has %d channels, --out names %zu\n", play, si.channels, outs.size());
            return 1;
        }
        // A refused rate is a warning only: the run goes on at the driver's rate, and a 44100 Hz
        // file on a 48000 Hz driver plays faster. An accepted one becomes the rate for the period,
        // the run length and the recording's header.
        if (static_cast<int>(si.samplerate) != static_cast<int>(rate) && asio->setSampleRate(si.samplerate) != ASE_OK)
            std::fprintf(stderr, "asiohost: the file's rate %d is not the driver's %.0f\n", si.samplerate, rate);
        else
            rate = si.samplerate;
    }
    // Negative numbers were already refused by channel_list, so the upper bound is enough.
    for (LONG c : ins)
        if (c >= numIn) return std::fprintf(stderr, "asiohost: no input %ld\n", static_cast<long>(c)), 1;
    for (LONG c : outs)
        if (c >= numOut) return std::fprintf(stderr, "asiohost: no output %ld\n", static_cast<long>(c)), 1;
    // Inputs go in first; process relies on outputs_first to split the list.
    for (LONG c : ins) r.infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
    r.outputs_first = r.infos.size();
    for (LONG c : outs) r.infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
    if (r.infos.empty()) return std::fprintf(stderr, "asiohost: no channels chosen\n"), 1;
    for (const auto& b : r.infos) {
        ASIOChannelInfo ci{};
        ci.channel = b.channelNum;
        ci.isInput = b.isInput;
        if (asio->getChannelInfo(&ci) != ASE_OK) return std::fprintf(stderr, "asiohost: no channel info\n"), 1;
        r.types.push_back(ci.type);
    }
    if (buffer) {
        // Zero from the command line means the driver's preferred size and skips this check. The
        // test for gran > 0 also keeps the remainder from dividing by zero.
        if (buffer < mn || buffer > mx || (gran > 0 && buffer % gran != 0)) {
            std::fprintf(stderr, "asiohost: the driver takes buffers of %ld to %ld frames in steps of %ld, not %ld\n",
                         static_cast<long>(mn), static_cast<long>(mx), static_cast<long>(gran),
                         static_cast<long>(buffer));
            return 1;
        }
        pref = buffer;
    }
    // The recording's file is made before streaming: a path that cannot be
    // written loses no run.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> out_file(nullptr, sf_close);
    if (record && !ins.empty()) {
        SF_INFO so{};
        so.samplerate = static_cast<int>(rate);
        so.channels = static_cast<int>(ins.size());
        so.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        out_file.reset(sf_open(record, SFM_WRITE, &so));
        if (!out_file) {
            std::fprintf(stderr, "asiohost: cannot write %s: %s\n", record, sf_strerror(nullptr));
            return 1;
        }
    }
    // Size and period are set before the driver gets the callbacks, which use both.
    r.size = pref;
    r.period_ns = pref * 1e9 / rate;
    // Static, because the driver may keep the pointer after createBuffers has returned.
    static ASIOCallbacks callbacks{buffer_switch, rate_changed, message, buffer_switch_time_info};
    if (ASIOError e = asio->createBuffers(r.infos.data(), static_cast<LONG>(r.infos.size()), pref, &callbacks)) {
        std::fprintf(stderr, "asiohost: createBuffers failed: %s\n", asio_text(e).c_str());
        return 1;
    }
    LONG inLatency = 0, outLatency = 0;
    // Asked again after createBuffers, since latencies can depend on the buffer size chosen.
    asio->getLatencies(&inLatency, &outLatency);
    std::printf("latencies: input %ld, output %ld\n", static_cast<long>(inLatency), static_cast<long>(outLatency));
    std::fflush(stdout);  // a watcher knows the stream is about to start
    // A first call before the start finds out whether the driver supports this notice at all.
    r.output_ready = asio->outputReady() == ASE_OK;
    // Rounds up to whole buffers: one second at 48000 Hz with 512 frames is 93.75, so 94 are
    // awaited, while 480 frames give exactly 100.
    const long switches = static_cast<long>(seconds * rate / pref + 0.999);
    r.record_limit = static_cast<size_t>(switches) * pref;
    // Reserved in full, 94 buffers of 512 being 48128 frames per input, so that process does not
    // allocate on the driver's thread.
    r.record.reserve(r.record_limit * ins.size());
    int status = 0;
    // Taken just before the start, so that the difference later covers this run alone.
    const auto counted = machine::ask_all_card_counts(base::machine_root());
    if (asio->start() != ASE_OK) {
        std::fprintf(stderr, "asiohost: start failed\n");
        status = 1;
    } else {
        long last = -1;
        int idle = 0;
        // Ends on enough switches, on a reset request, or after 300 idle polls of 10 ms, about
        // three seconds without a new switch.
        while (r.switches.load() < switches && idle < 300 && r.reset_requests.load() == 0) {
            Sleep(10);
            long now = r.switches.load();
            idle = now == last ? idle + 1 : 0;
            last = now;
        }
        // Stopped before the results are read, since process appends to plain vectors from the
        // driver's thread.
        asio->stop();
        // Tested before the shortfall, because a reset also ends the loop early and would
        // otherwise be reported as a stalled driver.
        if (r.reset_requests.load()) {
            std::fprintf(stderr, "asiohost: the driver asked for a reset after %ld buffers\n", r.switches.load());
            status = 1;
        } else if (r.switches.load() < switches) {
            std::fprintf(stderr, "asiohost: the driver stopped switching after %ld buffers\n", r.switches.load());
            status = 1;
        }
    }
    // Asked while this client lives: the engine counts its live clients.
    const auto run_counts = machine::counts_since(machine::ask_all_card_counts(base::machine_root()), counted);
    asio->disposeBuffers();
    std::printf("buffers: %ld of %ld samples\n", r.switches.load(), static_cast<long>(pref));
    std::printf("buffer switches: %ld, late %ld, missed %ld\n", r.switches.load(), r.late.load(), r.missed.load());
    if (r.late.load() || r.missed.load()) {
        std::fprintf(stderr, "asiohost: %ld buffer switches came late, %ld were missed\n", r.late.load(),
                     r.missed.load());
        status = 1;
    }
    if (machine::print_counts(stdout, "asiohost", run_counts)) {
        uint64_t engine = 0, replayed = 0;
        for (const auto& s : run_counts) {
            // The largest engine count among the cards is taken, while the replayed blocks add up:
            // cards with 2 and 2 switches and 3 and 4 blocks give 2 and 7.
            engine = std::max(engine, s.counts.missed_switches);
            replayed += machine::replayed_total(s.counts);
        }
        std::fprintf(stderr, "asiohost: the driver signalled %llu switches with no read pending; the cards replayed %llu blocks\n",
                     static_cast<unsigned long long>(engine), static_cast<unsigned long long>(replayed));
        // Replayed blocks alone are reported without failing the run.
        if (engine) status = 1;
    }
    if (out_file) {
        // The file is open only when inputs were chosen, so the division has a divisor. A run cut
        // short writes the frames it got.
        sf_writef_int(out_file.get(), r.record.data(), static_cast<sf_count_t>(r.record.size() / ins.size()));
        // release hands the file over so that it is not closed a second time by its owner; the
        // close is done by hand to learn its result.
        if (sf_close(out_file.release()) != 0) {
            std::fprintf(stderr, "asiohost: %s not written completely\n", record);
            return 1;
        }
    }
    return status;
}

int usage() {
    std::fprintf(stderr,
                 "usage: asiohost list\n"
                 "       asiohost info <driver>\n"
                 "       asiohost run <driver> [--play FILE --out CH,..] [--record FILE --in CH,..] [--seconds S]\n"
                 "                             [--buffer N]\n");
    // Differs from the 1 of a failed run, so a script can tell a wrong call from a bad driver.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (CoInitialize(nullptr) != S_OK) return 1;
    int status = 0;
    if (command == "list") {
        status = list();
    } else if ((command == "info" || command == "run") && argc >= 3) {
        const char* play = nullptr;
        const char* record = nullptr;
        std::vector<LONG> ins, outs;
        double seconds = 1.0;
        LONG buffer = 0;
        // Options come in pairs of name and value. A name without a value, or an option given to
        // info, ends in the usage text.
        for (int i = 3; i < argc; i += 2) {
            const std::string a = argv[i];
            const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
            if (!v || command != "run") return usage();
            if (a == "--play") play = v;
            else if (a == "--record") record = v;
            else if (a == "--in") ins = channel_list(v);
            else if (a == "--out") outs = channel_list(v);
            else if (a == "--seconds") seconds = std::atof(v);
            else if (a == "--buffer") {
                char* end = nullptr;
                const long n = std::strtol(v, &end, 10);
                // The test of *end refuses trailing characters such as "512x"; the upper limit
                // holds before the driver's own range is known.
                if (end == v || *end || n < 1 || n > 32767) return usage();
                buffer = static_cast<LONG>(n);
            }
            else return usage();
        }
        // A file needs its channels, but not the reverse: --out alone plays silence and --in alone
        // runs without saving. Text that atof cannot read gives 0 seconds and is refused here too.
        if (command == "run" && ((play && outs.empty()) || (record && ins.empty()) || seconds <= 0))
            return usage();
        IASIO* asio = open_driver(argv[2]);
        if (!asio) {
            status = 1;
        } else {
            status = command == "info" ? info(asio) : run(asio, play, outs, record, ins, seconds, buffer);
            // Released before CoFreeUnusedLibraries below, which can unload the driver's library
            // only when none of its objects is left.
            asio->Release();
        }
    } else {
        status = usage();
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    return status;
}
