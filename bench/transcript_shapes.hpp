#pragma once
// Transcript lines in the shapes the real tools write (as an end-to-end run records them: large
// context lines, thinking, answers, tool calls and their outputs, usage on every assistant line),
// and a scratch directory removed when the run ends; for benchmarks.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace orvane::bench {

namespace fs = std::filesystem;

inline std::string filler(std::size_t n, int seed) {
    static const std::string words =
        "src/main.cpp: in function run(): warning: unused variable 'x' [-Wunused-variable]\\n"
        "  total 48 drwxr-xr-x 5 user staff 160 Mar  1 10:00 build \\\"quoted\\\" été 完成 ";
    std::string out;
    out.reserve(n + words.size());
    while (out.size() < n) out += words.substr(static_cast<std::size_t>(seed) % 7);
    out.resize(n);
    // Never end inside an escape or a character.
    while (!out.empty() && (out.back() == '\\' || static_cast<unsigned char>(out.back()) >= 0x80)) out.pop_back();
    return out;
}

inline std::string claude_turn(int i) {
    const std::string ts = fmt::format("2026-03-01T10:{:02}:{:02}.{:03}Z", i / 60 % 60, i % 60, i % 1000);
    const std::string common = fmt::format(
        R"("parentUuid":"p-{0}","isSidechain":false,"userType":"external","cwd":"/Users/me/work/app","sessionId":"5f0e8d46-35f8-4f8f-bdb2-5ff726efed87","version":"2.1.346","gitBranch":"main","uuid":"u-{0}","timestamp":"{1}")",
        i, ts);
    const std::string usage =
        R"("usage":{"input_tokens":12,"cache_creation_input_tokens":340,"cache_read_input_tokens":41230,"output_tokens":187,"service_tier":"standard"})";
    std::string out;
    out += fmt::format(R"({{{},"type":"user","message":{{"role":"user","content":"please look at build step {} and fix the warning"}}}})" "\n",
                       common, i);
    out += fmt::format(R"({{{},"type":"attachment","attachment":{{"type":"skill_listing","content":"{}"}}}})" "\n", common,
                       filler(6000, i));
    for (const char* item :
         {R"({"type":"thinking","thinking":"THINK","signature":"c2lnbmF0dXJl"})", R"({"type":"text","text":"TEXT"})",
          R"({"type":"tool_use","id":"toolu_ID","name":"Bash","input":{"command":"make -C build 2>&1 | tail -40","description":"Build"}})"}) {
        std::string part = item;
        if (auto at = part.find("THINK"); at != std::string::npos) part.replace(at, 5, filler(900, i + 1));
        if (auto at = part.find("TEXT"); at != std::string::npos) part.replace(at, 4, filler(400, i + 2));
        if (auto at = part.find("ID"); at != std::string::npos) part.replace(at, 2, std::to_string(i));
        out += fmt::format(
            R"({{{},"type":"assistant","requestId":"req_{}","message":{{"id":"msg_{}","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{}],"stop_reason":null,{}}}}})" "\n",
            common, i, i, part, usage);
    }
    out += fmt::format(
        R"({{{},"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":"{}","is_error":false}}]}},"toolUseResult":{{"stdout":"{}","stderr":"","interrupted":false}}}})" "\n",
        common, i, filler(7000, i + 3), filler(7000, i + 3));
    return out;
}

inline std::string codex_turn(int i) {
    const std::string ts = fmt::format("2026-03-01T10:{:02}:{:02}.{:03}Z", i / 60 % 60, i % 60, i % 1000);
    std::string out;
    out += fmt::format(R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/Users/me/work/app","approval_policy":"never","model":"gpt-5-codex","summary":"auto"}}}})" "\n", ts);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"<environment_context>\n  <cwd>/Users/me/work/app</cwd>\n</environment_context>"}},{{"type":"input_text","text":"fix build step {}"}}]}}}})" "\n", ts, i);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"reasoning","summary":[{{"type":"summary_text","text":"{}"}}],"content":null,"encrypted_content":"{}"}}}})" "\n",
                       ts, filler(600, i), std::string(2000, 'Q'));
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{{\"command\":[\"bash\",\"-lc\",\"make -C build\"],\"workdir\":\"/Users/me/work/app\"}}","call_id":"call_{}"}}}})" "\n", ts, i);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{}","output":"Process exited with code {}\nOutput:\n{}"}}}})" "\n",
                       ts, i, i % 3, filler(9000, i + 1));
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"custom_tool_call","name":"exec","call_id":"x_{}","input":"const a = await tools.read_file({{path: 'src/{}.cpp'}});\nconsole.log(a);"}}}})" "\n", ts, i, i);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"custom_tool_call_output","call_id":"x_{}","output":"{}"}}}})" "\n", ts, i, filler(3000, i + 2));
    out += fmt::format(R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":1000,"output_tokens":300,"total_tokens":{}}},"last_token_usage":{{"input_tokens":2200,"cached_input_tokens":1000,"output_tokens":300,"reasoning_output_tokens":120,"total_tokens":2500}}}}}}}})" "\n", ts, i * 2200, (i + 1) * 2500);
    out += fmt::format(R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})" "\n", ts, filler(500, i + 4));
    return out;
}

// The run's scratch directory, removed when the run ends.
inline const fs::path& scratch() {
    struct Dir {
        fs::path path = fs::temp_directory_path() / fmt::format("orvane-bench-{}", ::getpid());
        Dir() { fs::create_directories(path); }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

}  // namespace orvane::bench
