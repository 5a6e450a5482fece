// A console reporter that keeps each run's figures by benchmark name, for
// the lines a benchmark prints beside its bare reference after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class Figures : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            const std::string name = r.benchmark_name();
            real_[name] = r.GetAdjustedRealTime();
            counters_[name] = r.counters;
            if (r.run_type == Run::RT_Iteration)
                cpu_us_[name] = r.GetAdjustedCPUTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Real time per iteration in the benchmark's own unit: the median of
    // repeated runs, else the one run; 0 when it did not run.
    double real(const std::string& name) const {
        for (const char* suffix : {"/real_time_median", "/real_time", "_median", ""}) {
            auto it = real_.find(name + suffix);
            if (it != real_.end()) return it->second;
        }
        return 0.0;
    }
    // CPU time per iteration in microseconds; -1 when it did not run.
    double cpu_us(const std::string& name) const {
        auto it = cpu_us_.find(name);
        return it == cpu_us_.end() ? -1.0 : it->second;
    }
    // A user counter of a run; -1 when there is none.
    double counter(const std::string& name, const std::string& counter) const {
        auto it = counters_.find(name);
        if (it == counters_.end()) return -1.0;
        auto c = it->second.find(counter);
        return c == it->second.end() ? -1.0 : static_cast<double>(c->second);
    }

private:
    std::map<std::string, double> real_, cpu_us_;
    std::map<std::string, benchmark::UserCounters> counters_;
};
