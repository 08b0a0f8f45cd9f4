// A workspace in a temporary HOME whose velmora.yaml points at a real velmora-graphd, with the
// small graphs the report and query tests read, and the PDF tools that check their output.
#pragma once

#include <filesystem>
#include <iterator>
#include <sstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/graphd_server.h"
#include "support/temp_home.h"
#include "velmora/config.h"
#include "velmora/core/workspace.h"

namespace velmora::test {

class ReportWorkspace : public ::testing::Test {
 protected:
  static constexpr const char* kName = "tide_study-2024";

  void SetUp() override {
    if (!GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
    home_ = std::make_unique<TempHome>();
    server_ = std::make_unique<GraphdServer>();
    write_workspace(kName, "database:\n  type: local\n  bolt_port: " + std::to_string(server_->port()) +
                               "\n  auth:\n    method: docker\n    username: neo4j\n    password: " +
                               GraphdServer::kPassword + "\n");
    driver_ = std::make_unique<platform::neo4j::Driver>(
        server_->uri(), platform::neo4j::basic_auth(server_->user(), server_->password()));
  }
  void TearDown() override {
    driver_.reset();
    server_.reset();
    home_.reset();
  }

  std::filesystem::path workspace_dir(const std::string& name) const {
    return home_->path() / ".velmora/workspaces" / name;
  }
  // The workspace as a command's boundary hands it down.
  core::Workspace workspace(const std::string& name = kName) {
    return core::Workspace::open(name, config::Config(), runtimes_);
  }
  void write_workspace(const std::string& name, const std::string& yaml) const {
    platform::fs::ensure_dir(workspace_dir(name));
    platform::fs::write_file_atomic(workspace_dir(name) / "velmora.yaml", yaml);
  }
  void run(const std::string& cypher, platform::neo4j::Map params = {}) {
    auto session = driver_->session();
    session.run(cypher, std::move(params)).consume();
  }
  std::filesystem::path out(const std::string& file) const { return home_->path() / file; }

  // The discovery schema: a main question, two branches (one a child of the other), three
  // discoveries with evidence, two sub-questions.
  void load_discovery_graph() {
    run("CREATE (:MainQuestion {text: 'How do tides shape estuaries?', context: 'Estuaries are nurseries.'})");
    run("CREATE (b1:ResearchBranch {id: 'b1', question: 'lunar forcing', depth: 1, status: 'active'})"
        "-[:HAS_SUBBRANCH]->(b2:ResearchBranch {id: 'b2', question: 'sediment transport', depth: 2, "
        "status: 'complete', parent_branch: 'b1'})");
    run("MATCH (b:ResearchBranch {id: 'b1'}) "
        "CREATE (d1:Discovery {id: 'd1', statement: 'Lunar forcing drives Estuary mixing', confidence_score: 0.92, "
        "timestamp: '2024-03-01T10:00:00'})-[:PART_OF]->(b), "
        "(d2:Discovery {id: 'd2', statement: 'Spring tides move Estuary sediment', confidence_score: 0.75})-[:PART_OF]->(b), "
        "(:Evidence {description: 'tide gauge'})-[:SUPPORTS]->(d1), "
        "(:Evidence {description: 'tide gauge'})-[:SUPPORTS]->(d1)");
    run("CREATE (:Discovery {id: 'd3', statement: 'Weak signal', confidence_score: 0.3})");
    run("CREATE (:SubQuestion {text: 'What drives mixing?', parent: 'How do tides shape estuaries?'}), "
        "(:SubQuestion {text: 'Where does silt go?', parent: 'How do tides shape estuaries?'})");
  }

  // What a research run leaves: findings and hypotheses as graph storage writes them
  // (statement, confidence, created_at; no description, created or score).
  void load_run_graph(int findings = 12) {
    for (int i = 0; i < findings; ++i)
      run("CREATE (:Finding {id: $id, statement: $s, confidence: $c, source: $src, created_at: datetime('2024-05-0" +
              std::to_string(1 + i % 9) + "T08:00:00')})",
          {{"id", "fnd_" + std::to_string(i)},
           {"s", "Finding number " + std::to_string(i) + " about Tidal Range & <silt>"},
           {"c", 0.2 + 0.07 * i},
           {"src", i % 2 ? std::string("arxiv") : std::string()}});
    run("CREATE (:Hypothesis {id: 'hyp_1', statement: 'Tides sort grains by size', confidence: 0.8})");
  }

  std::unique_ptr<TempHome> home_;
  // The machine's, as a program that is no command names them.
  utils::MachineRuntimes runtimes_{[] { return utils::configured_runtime(config::Config()); }};
  std::unique_ptr<GraphdServer> server_;
  std::unique_ptr<platform::neo4j::Driver> driver_;
};

// The text of a PDF (pdftotext, in reading order, pages joined).
inline std::string pdf_text(const std::filesystem::path& pdf) {
  platform::process::ProcessSpec spec;
  spec.argv = {"pdftotext", "-layout", pdf.string(), "-"};
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::process::run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// One word of a page as pdftotext -bbox places it: its box in points, the origin top left.
struct PdfWord {
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::string text;
};

// The words of every page, in pdftotext's reading order.
inline std::vector<std::vector<PdfWord>> pdf_words(const std::filesystem::path& pdf) {
  platform::process::ProcessSpec spec;
  spec.argv = {"pdftotext", "-bbox", pdf.string(), "-"};
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::process::run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<PdfWord>> pages;
  const std::regex word(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("<page ") != std::string::npos) pages.emplace_back();
    std::smatch m;
    if (!pages.empty() && std::regex_search(line, m, word))
      pages.back().push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
  }
  return pages;
}

// pdffonts' table, and whether every font in it is embedded.
inline std::string pdf_fonts(const std::filesystem::path& pdf) {
  platform::process::ProcessSpec spec;
  spec.argv = {"pdffonts", pdf.string()};
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::process::run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

inline int pdf_pages(const std::filesystem::path& pdf) {
  platform::process::ProcessSpec spec;
  spec.argv = {"pdfinfo", pdf.string()};
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::process::run(spec);
  auto at = r.out.find("Pages:");
  return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 6));
}

// Renders every page with pdftoppm; true when it succeeds and writes one image per page.
inline bool renders(const std::filesystem::path& pdf, const std::filesystem::path& dir) {
  platform::fs::ensure_dir(dir);
  platform::process::ProcessSpec spec;
  spec.argv = {"pdftoppm", "-r", "40", "-png", pdf.string(), (dir / "page").string()};
  spec.timeout = std::chrono::seconds(120);
  auto r = platform::process::run(spec);
  if (r.exit_code != 0 || !r.err.empty()) return false;
  int images = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png") ++images;
  return images == pdf_pages(pdf);
}

// Every font line of pdffonts says "yes" in its emb column (the fifth from the right).
inline bool all_fonts_embedded(const std::string& table) {
  std::istringstream in(table);
  std::string line;
  int line_no = 0, fonts = 0;
  while (std::getline(in, line)) {
    if (line_no++ < 2 || line.empty()) continue;
    std::istringstream words(line);
    std::vector<std::string> t{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (t.size() < 6 || t[t.size() - 5] != "yes") return false;
    ++fonts;
  }
  return fonts > 0;
}

}  // namespace velmora::test
