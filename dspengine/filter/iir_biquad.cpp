#include "filter/iir_biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/dsm2_errors.h"

namespace dsm2 {

iir_biquad::iir_biquad(TBIQUAD_TYPE type, float gain_db, float q, std::uint32_t frequency,
                       std::uint32_t sample_rate)
    : type_(type), gain_(gain_db), q_(q), frequency_(frequency), sample_rate_(sample_rate) {}

bool iir_biquad::has_design(TBIQUAD_TYPE type) {
    return type == TBIQUAD_TYPE::IIR_LOWSHELVE || type == TBIQUAD_TYPE::IIR_HIGHSHELVE ||
           type == TBIQUAD_TYPE::IIR_PEAK;
}

void iir_biquad::set_type(TBIQUAD_TYPE type) {
    const iir_biquad before = *this;
    gain_ = std::clamp(gain_, -18.0f, 18.0f);
    switch (type) {
    case TBIQUAD_TYPE::IIR_LOWSHELVE:
    case TBIQUAD_TYPE::IIR_HIGHSHELVE:
    case TBIQUAD_TYPE::IIR_PEAK:
        q_ = std::clamp(q_, 0.2f, 10.0f);
        frequency_ = std::clamp<std::uint32_t>(frequency_, 40, 16000);
        break;
    case TBIQUAD_TYPE::IIR_NOTCH:
        gain_ = std::min(gain_, 0.0f);
        q_ = std::clamp(q_, 5.0f, 20.0f);
        frequency_ = std::clamp<std::uint32_t>(frequency_, 40, 16000);
        break;
    default:
        break;
    }
    type_ = type;
    try {
        design();
    } catch (...) {
        *this = before;  // a refused type leaves the band as it was
        throw;
    }
}

void iir_biquad::design() {
    if (!has_design(type_)) return;
    // Written so that NaN fails every check.
    const bool designable = sample_rate_ != 0 && frequency_ != 0 &&
                            2.0 * frequency_ < static_cast<double>(sample_rate_) && q_ > 0.0f &&
                            std::isfinite(q_) && std::isfinite(gain_);
    if (!designable) raise(TDSP_ERROR::coefficient_out_of_range);

    const double k = std::tan(std::numbers::pi * frequency_ / sample_rate_);
    const float v = static_cast<float>(std::pow(10.0, static_cast<double>(std::fabs(gain_) / 20.0f)));
    const double V = v;
    const double S = std::sqrt(v);  // single precision: the root rounded to a float
    const double Q = q_;
    const double kk = k * k;
    const bool boost = gain_ >= 0.0f;

    double n, b0, b1, b2, a1, a2;
    switch (type_) {
    case TBIQUAD_TYPE::IIR_LOWSHELVE:
        if (boost) {
            n = 1 + k / Q + kk;
            b0 = 1 + S * k / Q + V * kk;
            b1 = 2 * (V * kk - 1);
            b2 = 1 - S * k / Q + V * kk;
            a1 = 2 * (kk - 1);
            a2 = 1 - k / Q + kk;
        } else {
            n = 1 + S * k / Q + V * kk;
            b0 = 1 + k / Q + kk;
            b1 = 2 * (kk - 1);
            b2 = 1 - k / Q + kk;
            a1 = 2 * (V * kk - 1);
            a2 = 1 - S * k / Q + V * kk;
        }
        break;
    case TBIQUAD_TYPE::IIR_HIGHSHELVE:
        if (boost) {
            n = 1 + k / Q + kk;
            b0 = V + S * k / Q + kk;
            b1 = 2 * (kk - V);
            b2 = V - S * k / Q + kk;
            a1 = 2 * (kk - 1);
            a2 = 1 - k / Q + kk;
        } else {
            n = V + S * k / Q + kk;
            b0 = 1 + k / Q + kk;
            b1 = 2 * (kk - 1);
            b2 = 1 - k / Q + kk;
            a1 = 2 * (kk - V);
            a2 = V - S * k / Q + kk;
        }
        break;
    default:  // IIR_PEAK
        if (boost) {
            n = 1 + k / Q + kk;
            b0 = 1 + V * k / Q + kk;
            b1 = 2 * (kk - 1);
            b2 = 1 - V * k / Q + kk;
            a1 = 2 * (kk - 1);
            a2 = 1 - k / Q + kk;
        } else {
            n = 1 + V * k / Q + kk;
            b0 = 1 + k / Q + kk;
            b1 = 2 * (kk - 1);
            b2 = 1 - k / Q + kk;
            a1 = 2 * (kk - 1);
            a2 = 1 - V * k / Q + kk;
        }
        break;
    }
    const double c[5] = {b0 / n, b1 / n, b2 / n, a1 / n, a2 / n};
    for (double x : c)
        if (!std::isfinite(x)) raise(TDSP_ERROR::coefficient_out_of_range);
    // Poles inside the unit circle; a Q too small for the precision puts them on it.
    if (!(std::fabs(c[4]) < 1.0 && std::fabs(c[3]) < 1.0 + c[4])) raise(TDSP_ERROR::coefficient_out_of_range);
    b0_ = c[0];
    b1_ = c[1];
    b2_ = c[2];
    a1_ = c[3];
    a2_ = c[4];
}

}  // namespace dsm2
