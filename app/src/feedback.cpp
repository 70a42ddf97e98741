#include "feedback.hpp"

#include <mutex>

namespace orvane::feedback {

namespace {

struct Slots {
    std::mutex mutex;
    std::optional<UploadHook> upload;
    std::optional<FixedHook> fixed;
};

Slots& slots() {
    // Never destroyed: a hook may be asked for while the process ends.
    static auto* s = new Slots;
    return *s;
}

}  // namespace

void register_upload(UploadHook hook) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    if (!s.upload) s.upload = std::move(hook);
}

void register_fixed(FixedHook hook) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    if (!s.fixed) s.fixed = std::move(hook);
}

std::optional<UploadHook> upload_hook() {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    return s.upload;
}

std::optional<FixedHook> fixed_hook() {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    return s.fixed;
}

}  // namespace orvane::feedback
