// The card's DSP on the real path: a card of the test machine streamed by
// the ASIO library (so that its DMA runs), the engine over the
// core-interface library and the driver building and setting its default
// mixer, the card's inputs fed tones or ramps and what the card records
// and plays measured. The expectations come from the controls' values
// through the gain product, pan law and meter formats, not from the words.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "api/dsm2.h"
#include "card_signals.h"
#include "coreif/dcif.h"
#include "support/installed_driver.h"
#include "support/stream_checks.h"
#include "testmachine/machine.h"
#include "ui/dialog_script.h"
#include "win32/synch.h"

namespace {

using T = TCONTROL_TYPE;

constexpr double kRate = 48000;
constexpr size_t kMeasureFrames = 2400;  // 50 ms: whole periods of 1, 3 and 4 kHz
constexpr double kFullScale = 8388608.0;

// ------------------------------------------------------------------ host
// What the host plays on every output buffer and what its input buffers got.
struct Host {
    enum class Play { silence, ramp, sine };
    std::mutex lock;
    std::vector<ASIOBufferInfo>* infos = nullptr;
    size_t num_inputs = 0;
    LONG size = 0;
    std::vector<std::vector<int32_t>> inputs;
    Play play = Play::silence;
    int32_t next_out = 1;       // ramp: 1, 2, 3, ...
    double sine_peak = 0;       // sine: 1 kHz at this peak
    uint64_t frame = 0;         // frames played since the start
    size_t switches = 0;        // since the last reset
};
std::atomic<Host*> g_host{nullptr};

ASIOTime* OnSwitch(ASIOTime* time, LONG index, ASIOBool) {
    Host* h = g_host.load();
    if (!h) return time;
    std::lock_guard g(h->lock);
    for (size_t k = 0; k < h->infos->size(); ++k) {
        auto* b = static_cast<int32_t*>((*h->infos)[k].buffers[index]);
        if (k < h->num_inputs) {
            h->inputs[k].insert(h->inputs[k].end(), b, b + h->size);
            continue;
        }
        for (LONG f = 0; f < h->size; ++f) {
            switch (h->play) {
            case Host::Play::silence: b[f] = 0; break;
            case Host::Play::ramp: b[f] = h->next_out + f; break;
            case Host::Play::sine:
                b[f] = static_cast<int32_t>(std::lround(
                    h->sine_peak * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(h->frame + f) / kRate)));
                break;
            }
        }
    }
    h->next_out += h->size;
    h->frame += static_cast<uint64_t>(h->size);
    ++h->switches;
    return time;
}
void OnSwitchPlain(LONG, ASIOBool) {}
LONG OnMessage(LONG selector, LONG, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }
ASIOCallbacks kCallbacks{OnSwitchPlain, nullptr, OnMessage, OnSwitch};

// ------------------------------------------------------------------ engine
struct Announced {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<DSM2_HANDLE, void*>> added;  // instance, card
};
Announced& announced() {
    static Announced a;
    return a;
}
std::int32_t DSM2_CALLBACK_CONV OnEngineEvent(std::uint32_t, void* card, TDSM2_EVENT code, DSM2_EVINF info) {
    if (code != TDSM2_EVENT::dsm2_ev_pnp_AddHw) return 0;
    Announced& a = announced();
    {
        std::lock_guard g(a.lock);
        a.added.emplace_back(info.instance.instance, card);
    }
    a.changed.notify_all();
    return 0;
}

// ------------------------------------------------------------------ signal arithmetic
// The amplitude of the hz component over whole periods of 48 samples.
double Amplitude(const std::vector<int32_t>& s, double hz) {
    const size_t n = s.size() / 48 * 48;
    std::complex<double> acc;
    for (size_t i = 0; i < n; ++i) acc += static_cast<double>(s[i]) * std::polar(1.0, -2 * std::numbers::pi * hz * i / kRate);
    return n ? 2 * std::abs(acc) / static_cast<double>(n) : 0;
}
double Db(double ratio) { return 20 * std::log10(ratio); }
// A gain as the mixer command holds it (Q2.13, truncated).
double Quantised(float g) { return static_cast<double>(static_cast<int64_t>(g * 8192.0f)) / 8192.0; }
float DbFactor(float db) { return static_cast<float>(std::pow(10.0, static_cast<double>(db / 20.0f))); }
// The pan law of a signal at pan p on a sum of side left (true) or right.
float PanFactor(int p, bool left) {
    if (p == 0) return 1.0f;
    const bool towards = left ? p < 0 : p > 0;
    if (towards) return static_cast<float>(std::pow(10.0f, (3.0f * std::fabs(p / -100.0f)) / 20.0f));
    const float a = std::fabs(p / 100.0f);
    return static_cast<float>(std::pow(10.0f, (-130.0f * a * a * a) / 20.0f));
}

// ------------------------------------------------------------------ fixture
struct Model {
    uint16_t device;
    const char* name;
    unsigned playback_channel;  // the mixer channel of "DAW OUT 1"
    unsigned looped;            // the first DAW IN that records its own DAW OUT; an unwired output
};
const Model kModels[] = {{0x4780, "Zx8", 24, 24}, {0x4980, "Tavrin8", 16, 16}};
constexpr unsigned kAnalogOut1Routing = 32;  // routings follow the outputs: 32 DAW INs first

class CardDsp : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override {
        card_ = m_.plug_card(0, GetParam().device);
        ASSERT_TRUE(card_);
        cardsignals::set_inputs(*card_, {1000, 0, 3000});
        ASSERT_NO_FATAL_FAILURE(installed_driver::Install());
        asio_ = installed_driver::Open();
        ASSERT_NE(asio_, nullptr);
        ASSERT_EQ(asio_->init(nullptr), ASIOTrue);
        ASSERT_EQ(asio_->setSampleRate(kRate), ASE_OK);
        LONG mn = 0, mx = 0, pref = 0, gran = 0;
        ASSERT_EQ(asio_->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
        const LONG looped = static_cast<LONG>(GetParam().looped);
        infos_ = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOTrue, looped, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, looped, {}}};
        host_.infos = &infos_;
        host_.num_inputs = 3;
        host_.size = pref;
        host_.inputs.assign(3, {});
        g_host = &host_;
        ASSERT_EQ(asio_->createBuffers(infos_.data(), static_cast<LONG>(infos_.size()), pref, &kCallbacks), ASE_OK);
        ASSERT_EQ(asio_->start(), ASE_OK);
        running_ = true;

        ASSERT_EQ(dsm2_wrapper_init(0), 0);
        ASSERT_EQ(dsm2_RegisterCallback(OnEngineEvent, 1), 0);
        registered_ = true;
        Announced& a = announced();
        std::unique_lock g(a.lock);
        ASSERT_TRUE(a.changed.wait_for(g, std::chrono::seconds(20), [&] { return !a.added.empty(); }));
        h_ = a.added.back().first;
        hcard_ = static_cast<DCIF_HCARD>(a.added.back().second);
        g.unlock();
        ASSERT_EQ(dsm2_instance_start(h_), 0);
    }
    void TearDown() override {
        if (asio_) {
            if (running_) asio_->stop();
            asio_->disposeBuffers();
            asio_->Release();
        }
        g_host = nullptr;
        if (registered_) dsm2_UnregisterCallback(OnEngineEvent, 1);
        dsm2_wrapper_done();
        {
            std::lock_guard g(announced().lock);
            announced().added.clear();
        }
        installed_driver::Uninstall();
        EXPECT_EQ(m_.shutdown(), "");
    }

    // Element handles in the engine's order.
    template <class D, class Count, class List>
    std::vector<D> list(Count count, List get) {
        std::uint32_t n = 0;
        EXPECT_EQ(count(&n), 0);
        std::vector<D> out(n);
        EXPECT_EQ(get(n, out.data()), 0);
        return out;
    }
    DSM2_HANDLE channel(unsigned i) {
        auto v = list<TDSM2_CHANNEL_DESCRIPTOR>([&](std::uint32_t* n) { return dsm2_get_numof_channels(h_, n); },
                                                [&](std::uint32_t n, auto* d) { return dsm2_get_channels(h_, n, d); });
        return i < v.size() ? v[i].id : 0;
    }
    DSM2_HANDLE routing(unsigned i) {
        auto v = list<TDSM2_ROUTING_DESCRIPTOR>([&](std::uint32_t* n) { return dsm2_get_numof_routings(h_, n); },
                                                [&](std::uint32_t n, auto* d) { return dsm2_get_routings(h_, n, d); });
        return i < v.size() ? v[i].id : 0;
    }
    DSM2_HANDLE sum(unsigned i) {
        auto v = list<TDSM2_SUM_DESCRIPTOR>([&](std::uint32_t* n) { return dsm2_get_numof_sums(h_, n); },
                                            [&](std::uint32_t n, auto* d) { return dsm2_get_sums(h_, n, d); });
        return i < v.size() ? v[i].id : 0;
    }
    DSM2_HANDLE signal(DSM2_HANDLE of_sum, unsigned i) {
        auto v = list<TDSM2_SIGNAL_DESCRIPTOR>(
            [&](std::uint32_t* n) { return dsm2_get_numof_signals(h_, of_sum, n); },
            [&](std::uint32_t n, auto* d) { return dsm2_get_signals(h_, of_sum, n, d); });
        return i < v.size() ? v[i].id : 0;
    }
    DSM2_HANDLE filter(DSM2_HANDLE of_channel, unsigned band) {
        TDSM2_FILTER_DESCRIPTOR f[4]{};
        EXPECT_EQ(dsm2_get_filters(h_, of_channel, 4, f), 0);
        return f[band].id;
    }
    // The element's control of a type, whatever kind of element it is.
    DSM2_HANDLE control(DSM2_HANDLE element, T type) {
        using counter = std::int32_t (*)(DSM2_HANDLE, DSM2_HANDLE, std::uint32_t*);
        using lister = std::int32_t (*)(DSM2_HANDLE, DSM2_HANDLE, std::uint32_t, TDSM2_CONTROL_DESCRIPTOR*);
        const std::pair<counter, lister> kinds[] = {
            {dsm2_get_numof_channel_controls, dsm2_get_channel_controls},
            {dsm2_get_numof_filter_controls, dsm2_get_filter_controls},
            {dsm2_get_numof_signal_controls, dsm2_get_signal_controls},
            {dsm2_get_numof_sum_controls, dsm2_get_sum_controls},
            {dsm2_get_numof_routing_controls, dsm2_get_routing_controls}};
        for (auto [count, get] : kinds) {
            std::uint32_t n = 0;
            if (count(h_, element, &n) != 0) continue;
            std::vector<TDSM2_CONTROL_DESCRIPTOR> d(n);
            if (get(h_, element, n, d.data()) != 0) continue;
            for (const auto& c : d)
                if (c.typ == type) return c.id;
        }
        ADD_FAILURE() << "no control of type " << static_cast<int>(type);
        return 0;
    }
    void set(DSM2_HANDLE element, T type, TVALUE v) {
        ASSERT_EQ(dsm2_set_control_value(h_, control(element, type), v), 0) << static_cast<int>(type);
    }
    static TVALUE real(float f) {
        TVALUE v{};
        v.Ufloat = f;
        return v;
    }
    static TVALUE on(bool b) {
        TVALUE v{};
        v.Ubool = b ? 1 : 0;
        return v;
    }
    static TVALUE whole(std::int32_t i) {
        TVALUE v{};
        v.Uint = i;
        return v;
    }
    static TVALUE id(DSM2_HANDLE h) {
        TVALUE v{};
        v.Uid = h;
        return v;
    }

    // The next `frames` frames host input k records.
    std::vector<int32_t> next_frames(size_t k, size_t frames) {
        {
            std::lock_guard g(host_.lock);
            host_.inputs[k].clear();
        }
        for (int i = 0; i < 4000; ++i) {
            {
                std::lock_guard g(host_.lock);
                if (host_.inputs[k].size() >= frames)
                    return std::vector<int32_t>(host_.inputs[k].begin(),
                                                host_.inputs[k].begin() + static_cast<std::ptrdiff_t>(frames));
            }
            Sleep(5);
        }
        ADD_FAILURE() << "the host got no " << frames << " frames";
        return {};
    }
    // What host input k records once a change has reached it (the buffers
    // under way passed, the EQ settled): the first window of frames that
    // matches the window before it sample power for sample power.
    std::vector<int32_t> recorded(size_t k, size_t frames = kMeasureFrames) {
        auto power = [](const std::vector<int32_t>& s) {
            double p = 0;
            for (int32_t x : s) p += double(x) * x;
            return p;
        };
        std::vector<int32_t> last = next_frames(k, frames);
        for (int round = 0; round < 40; ++round) {
            std::vector<int32_t> now = next_frames(k, frames);
            const double a = power(last), b = power(now);
            if (std::fabs(a - b) <= 1e-5 * std::max(a, b)) return now;
            last = std::move(now);
        }
        ADD_FAILURE() << "input " << k << " never settles";
        return last;
    }
    // Switches the host has taken since it began to play this way.
    void play(Host::Play how, double peak = 0) {
        std::lock_guard g(host_.lock);
        host_.play = how;
        host_.sine_peak = peak;
        host_.next_out = 1;
        host_.switches = 0;
        for (auto& in : host_.inputs) in.clear();
    }
    size_t wait_switches(size_t n) {
        for (int i = 0; i < 4000; ++i) {
            {
                std::lock_guard g(host_.lock);
                if (host_.switches >= n) return host_.switches;
            }
            Sleep(5);
        }
        ADD_FAILURE() << "fewer than " << n << " switches";
        return 0;
    }

    testmachine::Machine m_;
    ui::DialogScript no_questions_;
    std::shared_ptr<simcard::Card> card_;
    IASIO* asio_ = nullptr;
    bool running_ = false, registered_ = false;
    std::vector<ASIOBufferInfo> infos_;
    Host host_;
    DSM2_HANDLE h_ = 0;
    DCIF_HCARD hcard_ = nullptr;
};

// Input 1's tone at "DAW IN 1", its default routing: unity, then the
// channel's gain, mute and an EQ band.
TEST_P(CardDsp, ChannelGainMuteAndEqAreHeardAtTheRoutedOutput) {
    const double a0 = cardsignals::sine_amplitude();
    const DSM2_HANDLE ch = channel(0);
    auto level = [&](double hz = 1000) { return Amplitude(recorded(0), hz); };
    EXPECT_NEAR(Db(level() / a0), 0.0, 0.01) << "input 1 reaches DAW IN 1 at unity";

    set(ch, T::CHANNEL_GAIN, real(-6));
    EXPECT_NEAR(Db(level() / a0), -6.0, 0.01);
    set(ch, T::CHANNEL_MUTE_BUTTON, on(true));
    const auto muted = recorded(0);
    EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](int32_t s) { return s == 0; })) << "mute silences it";
    set(ch, T::CHANNEL_MUTE_BUTTON, on(false));
    EXPECT_NEAR(Db(level() / a0), -6.0, 0.01) << "unmute brings it back";

    // A +12 dB band at 1 kHz, heard after the EQ; from -18 dB, so that the
    // boost stays below full scale.
    set(ch, T::CHANNEL_GAIN, real(-18));
    set(routing(0), T::ROUTE_EQ_ENABLE_BUTTON, on(true));
    const double ref = level();
    EXPECT_NEAR(Db(ref / a0), Db(Quantised(DbFactor(-18))), 0.01);
    const DSM2_HANDLE band = filter(ch, 2);
    set(band, T::FILTER_FREQ, whole(1000));
    set(band, T::FILTER_Q, real(5));
    set(band, T::FILTER_GAIN, real(12));
    set(band, T::FILTER_ENABLE_BUTTON, on(true));
    EXPECT_NEAR(Db(level() / ref), 12.0, 0.05) << "the band raises its own frequency";
    cardsignals::set_inputs(*card_, {4000, 0, 3000});
    EXPECT_NEAR(Db(level(4000) / ref), 0.0, 0.5) << "two octaves away the band leaves the tone";
}

// "DAW IN 1" and "DAW IN 2" switched to the master sums: they carry the
// channels' signals by the pan law and the sum volume; a pan move and a
// solo are heard.
TEST_P(CardDsp, RoutingsToSumsCarryThePanLawAndSolo) {
    const double a0 = cardsignals::sine_amplitude();
    const DSM2_HANDLE left = sum(0), right = sum(1);
    set(routing(0), T::ROUTE_INPUT_SELECTOR, id(left));
    set(routing(1), T::ROUTE_INPUT_SELECTOR, id(right));
    const float master = DbFactor(-3);
    auto expect = [&](int pan, const char* what) {
        SCOPED_TRACE(what);
        const auto l = recorded(0), r = recorded(1);
        EXPECT_NEAR(Db(Amplitude(l, 1000) / a0), Db(Quantised(PanFactor(pan, true) * master)), 0.01) << "left";
        const double qr = Quantised(PanFactor(pan, false) * master);
        if (qr == 0)
            EXPECT_LT(Amplitude(r, 1000), 1.0) << "right";
        else
            EXPECT_NEAR(Db(Amplitude(r, 1000) / a0), Db(qr), 0.01) << "right";
    };
    // Input 3's tone, panned left as every odd channel, joins input 1's on the left.
    expect(-100, "channels 1 and 3 start hard left");
    EXPECT_NEAR(Db(Amplitude(recorded(0), 3000) / a0), Db(Quantised(PanFactor(-100, true) * master)), 0.01);
    set(signal(left, 0), T::SIGNAL_PANNING, whole(50));
    expect(50, "pan +50 (linked on both sums)");
    set(signal(left, 0), T::SIGNAL_PANNING, whole(0));
    expect(0, "centre");

    set(signal(left, 0), T::SIGNAL_SOLO_BUTTON, on(true));
    const auto soloed = recorded(0);
    EXPECT_LT(Amplitude(soloed, 3000), 1.0) << "solo silences the other signals";
    EXPECT_NEAR(Db(Amplitude(soloed, 1000) / a0), Db(Quantised(master)), 0.01) << "and keeps its own";
}

// A ramp from the host and the card's ramp inputs through the default
// mixer: every unity path exact to the bit, an output without a DSP
// destination silent.
TEST_P(CardDsp, DefaultMixerPlaysAndRecordsTheExactSamples) {
    const unsigned looped = GetParam().looped;
    cardsignals::set_ramp_inputs(*card_);
    Sleep(50);
    const uint64_t mark = cardsignals::output_mark(*card_, 0);
    const uint64_t unwired = cardsignals::output_mark(*card_, looped);
    play(Host::Play::ramp);
    const size_t count = wait_switches(16);
    const LONG size = host_.size;
    EXPECT_EQ(streamcheck::PlayedProblems(cardsignals::output_since(*card_, 0, mark), count, size, 1, "Analog 1 out"), "");
    std::vector<int32_t> in0, loop;
    {
        std::lock_guard g(host_.lock);
        in0 = host_.inputs[0];
        loop = host_.inputs[2];
    }
    EXPECT_EQ(streamcheck::RampProblems(in0, size, [](uint64_t f) { return cardsignals::ramp_sample(0, f); }, "DAW IN 1"), "");
    // DAW OUT n returns at DAW IN n: the host's own values, in one piece.
    ASSERT_GT(loop.size(), 4u * size);
    const auto first = std::find_if(loop.begin() + 3 * size, loop.end(), [](int32_t s) { return s > 0; });
    ASSERT_NE(first, loop.end()) << "the looped channel carries the host's output";
    for (auto it = first + 1; it != loop.end(); ++it)
        ASSERT_EQ(*it, *(it - 1) + 1) << "at " << (it - loop.begin());
    const auto dark = cardsignals::output_since(*card_, looped, unwired);
    EXPECT_FALSE(dark.empty());
    EXPECT_TRUE(std::all_of(dark.begin(), dark.end(), [](int32_t s) { return s == 0; }))
        << "a converter output the DSP does not feed is silent";
}

// The meters of "Analog 1" out, fed by "DAW OUT 1" at 0 dBFS, -20 dBFS and
// silence: the raw meter word (5.11 fixed point peak, pre- and post-EQ)
// and the level controls read through dsm2_update_levels.
TEST_P(CardDsp, MetersReadThePeakOfTheSignalPassing) {
    // The mixer output of the stage chain that reads DSP input 32, from
    // the IIR control words (head: bit 28, mixer source: bit 29).
    std::vector<std::uint32_t> cw(512);
    for (std::uint32_t i = 0; i < 512; i += 64)
        ASSERT_EQ(dcif_ReadDspMem(hcard_, 0, 0x4800 + 4 * i, &cw[i], 64), DCIF_OK);
    int slot = -1;
    for (int s = 0; s < 256 && slot < 0; ++s)
        if ((cw[2 * s] & 0x50000000u) == 0x50000000u && (cw[2 * s] & 0xFF) == 32) slot = s;
    ASSERT_GE(slot, 0) << "a chain reads DAW OUT 1";
    for (int hops = 0; !(cw[2 * slot] & 0x20000000u) && hops < 8; ++hops) {
        int next = -1;
        for (int s = 0; s < 256 && next < 0; ++s)
            if ((cw[2 * s] & 0x50000000u) == 0x40000000u && (cw[2 * s] & 0xFF) == static_cast<unsigned>(slot)) next = s;
        ASSERT_GE(next, 0);
        slot = next;
    }
    const unsigned output = (cw[2 * slot] >> 16) & 0xFF;

    const DSM2_HANDLE route = routing(kAnalogOut1Routing);
    const DSM2_HANDLE sig = signal(sum(0), GetParam().playback_channel);
    struct Row {
        const char* what;
        double peak;        // of full scale
        std::uint32_t raw;  // floor(peak * 2048)
        float db;
    };
    const Row rows[] = {{"0 dBFS", 8388607.0 / kFullScale, 2047, 0.0f},
                        {"-20 dBFS", 838861.0 / kFullScale, 204, -20.0f},
                        {"silence", 0, 0, -144.0f}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        play(r.peak > 0 ? Host::Play::sine : Host::Play::silence, r.peak * kFullScale);
        wait_switches(8);
        Sleep(60);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(dsm2_update_levels(h_), 0);  // the median of three reads
        std::uint32_t word = 0;
        ASSERT_EQ(dcif_ReadDspMem(hcard_, 0, 0x5000 + 4 * output, &word, 1), DCIF_OK);
        EXPECT_EQ(word & 0xFFFF, r.raw) << "before the EQ chain";
        EXPECT_EQ(word >> 16, r.raw) << "after it (bypassed)";
        TVALUE v{};
        ASSERT_EQ(dsm2_get_control_value(h_, control(route, T::ROUTE_LEVEL), &v), 0);
        EXPECT_NEAR(v.Ulevel.level_dB, r.db, 0.05f) << "ROUTE_LEVEL";
        ASSERT_EQ(dsm2_get_control_value(h_, control(sig, T::SIGNAL_LEVEL), &v), 0);
        EXPECT_NEAR(v.Ulevel.level_dB, r.db, 0.05f) << "SIGNAL_LEVEL";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CardDsp, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
