#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// The folder of `src/core` a file belongs to; the files directly in it form the module "core".
std::string module_of(const fs::path& core, const fs::path& file)
{
    const fs::path relative = fs::relative(file, core);
    return std::distance(relative.begin(), relative.end()) > 1 ? relative.begin()->string() : std::string("core");
}

/// Which modules of the core each module includes headers of.
std::map<std::string, std::set<std::string>> include_graph(const fs::path& core)
{
    static const std::regex include(R"(^\s*#\s*include\s*"core/([^"]+)\")");
    std::map<std::string, std::set<std::string>> graph;
    for (const auto& entry : fs::recursive_directory_iterator(core)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".hpp" && extension != ".cpp")) {
            continue;
        }
        const std::string from = module_of(core, entry.path());
        auto& targets = graph[from];
        std::ifstream in(entry.path());
        std::string line;
        std::smatch found;
        while (std::getline(in, line)) {
            if (line.find("include") != std::string::npos && std::regex_search(line, found, include)) {
                const std::string to = module_of(core, core / found[1].str());
                if (to != from) {
                    targets.insert(to);
                }
            }
        }
    }
    return graph;
}

/// Every cycle found by a depth-first walk, each as "a -> b -> ... -> a".
std::vector<std::string> cycles(const std::map<std::string, std::set<std::string>>& graph)
{
    std::vector<std::string> found;
    std::map<std::string, int> state; // 0 unseen, 1 on the current path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& module) {
        state[module] = 1;
        path.push_back(module);
        if (const auto targets = graph.find(module); targets != graph.end()) {
            for (const std::string& next : targets->second) {
                if (state[next] == 1) {
                    std::string text;
                    for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at) {
                        text += *at + " -> ";
                    }
                    found.push_back(text + next);
                } else if (state[next] == 0) {
                    visit(next);
                }
            }
        }
        path.pop_back();
        state[module] = 2;
    };
    for (const auto& [module, targets] : graph) {
        if (state[module] == 0) {
            visit(module);
        }
    }
    return found;
}

// Each module of the core builds on the ones below it: a cycle means no module of it can be understood,
// tested or moved on its own.
TEST(CoreModules, IncludeEachOtherInOneDirection)
{
    const fs::path core = fs::path(QOR_TEST_SOURCE_DIR) / ".." / ".." / ".." / "src" / "core";
    ASSERT_TRUE(fs::is_directory(core)) << core;
    const auto graph = include_graph(core);
    ASSERT_TRUE(graph.contains("business") && graph.contains("preferences") && graph.contains("hardware"));
    EXPECT_EQ(cycles(graph), std::vector<std::string> {});
}

} // namespace
