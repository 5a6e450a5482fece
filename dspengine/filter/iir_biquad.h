// Second-order EQ band design: shelving, peak and notch bands of a mixer
// channel, normalised so that a0 = 1.
#pragma once

#include <cstdint>

#include "common/dsm2_types.h"

namespace dsm2 {

class abstract_filter {
public:
    abstract_filter() = default;
    abstract_filter(const abstract_filter&) = default;
    abstract_filter& operator=(const abstract_filter&) = default;
    virtual ~abstract_filter() = default;
};

class iir_biquad final : public abstract_filter {
public:
    iir_biquad() = default;
    // Stores the parameters; computes nothing until set_type or design.
    iir_biquad(TBIQUAD_TYPE type, float gain_db, float q, std::uint32_t frequency, std::uint32_t sample_rate);

    // Limits the parameters for `type`, stores it and designs. A refused
    // design leaves type, parameters and coefficients as they were.
    void set_type(TBIQUAD_TYPE type);
    // Recomputes the coefficients from the stored parameters, without limits.
    // Types without a design (notch, low and high pass) keep their
    // coefficients. A rate of 0, a frequency of 0 or at or above half the
    // rate, a Q that is not above 0 or a gain that is not finite cannot give
    // a stable filter, nor can a Q so small that the poles round onto the
    // unit circle: the design is refused with
    // TDSP_ERROR::coefficient_out_of_range and the coefficients stay as they
    // were.
    void design();

    void set_gain(float gain_db) { gain_ = gain_db; }
    void set_q(float q) { q_ = q; }
    void set_frequency(std::uint32_t hz) { frequency_ = hz; }
    void set_sample_rate(std::uint32_t hz) { sample_rate_ = hz; }

    TBIQUAD_TYPE type() const { return type_; }
    float gain() const { return gain_; }
    float q() const { return q_; }
    std::uint32_t frequency() const { return frequency_; }
    std::uint32_t sample_rate() const { return sample_rate_; }

    double a1() const { return a1_; }
    double a2() const { return a2_; }
    double b0() const { return b0_; }
    double b1() const { return b1_; }
    double b2() const { return b2_; }

    // True for the types that design() computes.
    static bool has_design(TBIQUAD_TYPE type);

private:
    // Until a design runs the band passes the signal unchanged.
    double a1_ = 0, a2_ = 0, b0_ = 1, b1_ = 0, b2_ = 0;
    TBIQUAD_TYPE type_ = TBIQUAD_TYPE::IIR_LOWSHELVE;
    float gain_ = 0;
    float q_ = 0;
    std::uint32_t frequency_ = 0;
    std::uint32_t sample_rate_ = 0;
};

}  // namespace dsm2
