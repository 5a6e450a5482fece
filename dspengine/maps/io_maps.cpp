#include "maps/io_maps.h"

#include <array>
#include <vector>

namespace dsm2 {

namespace {

using in = TDSM2_INPUT_TYPE;
using out = TDSM2_OUTPUT_TYPE;

// A run of rows "<prefix><first>" .. "<prefix><first + count - 1>".
struct run {
    const char* prefix;
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t channel;         // of the first row
    std::uint32_t default_source;  // of the first row (destinations)
    bool stereo = false;           // names "<prefix>1L", "<prefix>1R", "<prefix>2L", ...
};

std::string row_name(const run& r, std::uint32_t i) {
    if (r.stereo) return r.prefix + std::to_string(r.first + i / 2) + (i % 2 ? "R" : "L");
    return r.prefix + std::to_string(r.first + i);
}

struct named {
    const char* name;
    std::uint32_t channel;
    std::uint32_t default_source;
};

class builder {
public:
    builder& src(in kind, const run& r) {
        for (std::uint32_t i = 0; i < r.count; ++i) sources.push_back({row_name(r, i), kind, r.channel + i});
        return *this;
    }
    builder& src(in kind, std::initializer_list<named> rows) {
        for (const named& n : rows) sources.push_back({n.name, kind, n.channel});
        return *this;
    }
    builder& dst(out kind, const run& r) {
        for (std::uint32_t i = 0; i < r.count; ++i)
            destinations.push_back({row_name(r, i), kind, r.channel + i, r.default_source + i});
        return *this;
    }
    builder& dst(out kind, std::initializer_list<named> rows) {
        for (const named& n : rows) destinations.push_back({n.name, kind, n.channel, n.default_source});
        return *this;
    }
    // The TDM and host rows that end every source table.
    builder& tdm_and_daw_sources(bool tdm = true) {
        if (tdm) src(in::TDM_IN, {"TDM ", 1, 8, 24, 0});
        return src(in::DAW_OUT, {"DAW OUT ", 1, 32, 32, 0});
    }

    std::vector<io_source_row> sources;
    std::vector<io_destination_row> destinations;
};

struct stored_map {
    char letter;
    builder rows;
};

std::array<stored_map, 11> build_maps() {
    const in a_in = in::ANALOG_GENERIC_CODEC_IN, d_in = in::DIGITAL_GENERIC_CODEC_IN, o_in = in::ADAT_IN;
    const out a_out = out::ANALOG_GENERIC_CODEC_OUT, d_out = out::DIGITAL_GENERIC_CODEC_OUT, o_out = out::ADAT_OUT,
              t_out = out::TDM_OUT, h_out = out::DAW_IN;
    std::array<stored_map, 11> m;

    m[0].letter = 'A';
    m[0].rows.src(a_in, {"Analog ", 1, 8, 0, 0})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 16, 0, 0})
        .dst(h_out, {"DAW IN ", 17, 16, 16, 32})
        .dst(a_out, {"Analog ", 1, 8, 32, 16})
        .dst(t_out, {"TDM ", 1, 8, 56, 24});

    m[1].letter = 'B';
    m[1].rows.src(a_in, {"Analog ", 1, 8, 0, 0})
        .src(d_in, {"AES3 ", 1, 8, 8, 0, true})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 24, 0, 0})
        .dst(h_out, {"DAW IN ", 25, 8, 24, 48})
        .dst(a_out, {"Analog ", 1, 8, 32, 24})
        .dst(d_out, {"AES3 ", 1, 8, 40, 32, true})
        .dst(t_out, {"TDM ", 1, 8, 56, 40});

    m[2].letter = 'C';
    m[2].rows.src(a_in, {{"Analog 1", 2, 0}, {"Analog 2", 3, 0}})
        .src(d_in, {{"AES L", 0, 0}, {"AES R", 1, 0}})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 12, 0, 0})
        .dst(h_out, {"DAW IN ", 13, 20, 12, 24})
        .dst(a_out, {{"Analog 1", 34, 12}, {"Analog 2", 35, 13}})
        .dst(d_out, {{"AES L", 32, 14}, {"AES R", 33, 15}})
        .dst(t_out, {"TDM ", 1, 8, 56, 16});

    m[3].letter = 'D';
    m[3].rows.src(d_in, {{"AES L", 0, 0}, {"AES R", 1, 0}})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 32, 0, 0})
        .dst(d_out, {{"AES L", 32, 10}, {"AES R", 33, 11}})
        .dst(t_out, {"TDM ", 1, 8, 56, 12});

    m[4].letter = 'E';
    m[4].rows.src(d_in, {{"AES L", 0, 0}, {"AES R", 1, 0}})
        .tdm_and_daw_sources(false)
        .dst(h_out, {"DAW IN ", 1, 32, 0, 0})
        .dst(d_out, {{"AES L", 32, 2}, {"AES R", 33, 3}});

    m[5].letter = 'F';
    m[5].rows.src(o_in, {"S/MUX ", 1, 4, 0, 0})
        .src(o_in, {"S/MUX ", 5, 4, 8, 0})
        .src(o_in, {"S/MUX ", 9, 4, 16, 0})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 20, 0, 0})
        .dst(h_out, {"DAW IN ", 21, 12, 20, 40})
        .dst(o_out, {"S/MUX ", 1, 4, 32, 20})
        .dst(o_out, {"S/MUX ", 5, 4, 40, 24})
        .dst(o_out, {"S/MUX ", 9, 4, 48, 28})
        .dst(t_out, {"TDM ", 1, 8, 56, 32});

    m[6].letter = 'G';
    m[6].rows.src(o_in, {"ADAT ", 1, 24, 0, 0})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 32, 0, 0})
        .dst(o_out, {"ADAT ", 1, 24, 32, 32})
        .dst(t_out, {"TDM ", 1, 8, 56, 56});

    m[7].letter = 'H';
    m[7].rows.src(d_in, {"AES3 ", 1, 4, 0, 0, true})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 12, 0, 0})
        .dst(h_out, {"DAW IN ", 13, 20, 12, 24})
        .dst(d_out, {"AES3 ", 1, 4, 32, 12, true})
        .dst(t_out, {"TDM ", 1, 8, 56, 16});

    m[8].letter = 'I';
    m[8].rows.src(d_in, {"AES3 ", 1, 8, 0, 0, true})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 16, 0, 0})
        .dst(h_out, {"DAW IN ", 17, 16, 16, 32})
        .dst(d_out, {"AES3 ", 1, 8, 32, 16, true})
        .dst(t_out, {"TDM ", 1, 8, 56, 24});

    m[9].letter = 'J';
    m[9].rows.src(d_in, {"AES3 ", 1, 16, 0, 0, true})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 24, 0, 0})
        .dst(h_out, {"DAW IN ", 25, 8, 24, 48})
        .dst(d_out, {"AES3 ", 1, 16, 32, 24, true})
        .dst(t_out, {"TDM ", 1, 8, 56, 40});

    m[10].letter = 'K';
    m[10].rows.src(d_in, {"PHYS ", 1, 24, 0, 0})
        .tdm_and_daw_sources()
        .dst(h_out, {"DAW IN ", 1, 32, 0, 0})
        .dst(d_out, {"PHYS ", 1, 24, 32, 32})
        .dst(t_out, {"TDM ", 1, 8, 56, 56});
    return m;
}

struct tables {
    std::array<stored_map, 11> stored = build_maps();
    std::array<io_map, 11> maps{};
    std::array<std::string, 32> sum_names{};
    tables() {
        for (std::size_t i = 0; i < stored.size(); ++i)
            maps[i] = io_map{stored[i].letter, stored[i].rows.sources, stored[i].rows.destinations};
        for (std::size_t k = 0; k < sum_names.size(); ++k) sum_names[k] = "SUM " + std::to_string(k + 1);
    }
};

const tables& all() {
    static const tables t;  // built once, never changed
    return t;
}

}  // namespace

const io_map* find_io_map(std::uint32_t code, std::uint32_t hw_flags, std::uint32_t dsp_type) {
    const auto& m = all().maps;
    switch (code) {
    case product_code("4980"):
    case product_code("4981"):
    case product_code("4982"):
        return &m[0];
    case product_code("4780"):
    case product_code("4782"):
        return &m[1];
    case product_code("4720"):
    case product_code("4721"):
    case product_code("8320"):
        return &m[2];
    case product_code("8110"):
        return hw_flags & hwf_tdm ? &m[3] : &m[4];
    case product_code("4630"):
        return dsp_type == 1 ? &m[5] : &m[6];
    case product_code("4820"):
    case product_code("8120"):
        return &m[7];
    case product_code("4840"):
    case product_code("8140"):
        return &m[8];
    case product_code("4880"):
    case product_code("8180"):
        return &m[9];
    case product_code("8001"):
        return &m[10];
    default:
        return nullptr;
    }
}

std::span<const std::string> default_sum_names() { return all().sum_names; }

}  // namespace dsm2
