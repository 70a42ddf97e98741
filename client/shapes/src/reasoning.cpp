#include "reasoning.hpp"

#include "model.hpp"

namespace orvane::reasoning {

std::vector<std::string> available(std::string_view runtime, std::optional<std::string_view> model,
                                   const EffortTable* table) {
    if (table && model) {
        auto of_runtime = table->find(runtime);
        if (of_runtime != table->end() && !of_runtime->second.empty()) {
            const auto& models = of_runtime->second;
            if (auto exact = models.find(std::string(*model)); exact != models.end()) return exact->second;
            for (const auto& [name, levels] : models)
                if (model::same(name, *model)) return levels;
        }
    }
    if (runtime == "codex") return {"minimal", "low", "medium", "high", "xhigh"};
    return {"low", "medium", "high", "xhigh", "max"};
}

}  // namespace orvane::reasoning
