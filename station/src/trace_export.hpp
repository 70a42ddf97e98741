#pragma once
// What the station exports of its request spans: made once by `run`, switched on by config.json's
// telemetry.traces, and handed to the mesh, whose trace sender drains it.
namespace orvane::station {

class TraceExport {
public:
    explicit TraceExport(bool enabled) : enabled_(enabled) {}
    bool enabled() const { return enabled_; }

private:
    const bool enabled_;
};

}  // namespace orvane::station
