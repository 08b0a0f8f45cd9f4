// `velmora tavik export/info/verify` and `velmora artifacts`, run as the real program against a
// workspace whose graph lives in a real velmora-graphd.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <regex>
#include <set>

#include "export/report_fixture.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/build_paths.h"
#include "support/in_process.h"
#include "support/recording_runtime.h"
#include "support/velmora_cli.h"
#include "velmora/commands/tavik.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::velmora_run;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(TavikText, SizesAndPrintableStrings) {
  const std::pair<double, const char*> sizes[] = {
      {0, "0.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.00 MB"}, {5242880, "5.00 MB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(commands::tavik::size_text(bytes), text) << bytes;
  // Escaped, never dropped: what is printed names what is on disk.
  EXPECT_EQ(commands::tavik::printable("a\x1b[2Jb\r\nc\x7f é\u202e\u2066 \xff"),
            "a\\x1b[2Jb\\x0d\\x0ac\\x7f é\\u202e\\u2066 \\xff");
}

TEST(TavikInfo, HandWrittenManifests) {
  test::TempHome home;
  platform::fs::TempDir dir;
  platform::fs::ensure_dir(dir / "a.tavik");
  platform::fs::write_file_atomic(
      dir / "a.tavik/manifest.json",
      R"({"contributor": {"id": null, "address": "0xfeed"}, "statistics": {"findings": 2}})");
  const auto r = velmora_run({"tavik", "info", (dir / "a.tavik").string()});
  EXPECT_TRUE(has(r.out, "Investigation ID: Unknown\nQuestion: Unknown...\n")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "  Findings: 2\n  Hypotheses: 0\n"));
  EXPECT_TRUE(has(r.out, "\nContributor:\n  Address: 0xfeed\n\nFiles: 0\nTotal Size: 0.0 KB\n\nGenerated: Unknown"));
  EXPECT_FALSE(has(r.out, "  ID:"));

  const std::pair<std::string, std::string> refusals[] = {
      {(dir / "a.tavik/manifest.json").string(), "Error: No manifest.json found in Tavik Artefact"},
      {(dir / "nosuch").string(), "Error: Tavik Artefact not found: " + (dir / "nosuch").string()}};
  for (const auto& [path, error] : refusals) {
    const auto e = velmora_run({"tavik", "info", path});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, error + "\n");
    EXPECT_EQ(e.out, "");
  }
  // A manifest that is a symlink out of the folder is not read.
  platform::fs::ensure_dir(dir / "b.tavik");
  std::filesystem::create_symlink(dir / "a.tavik/manifest.json", dir / "b.tavik/manifest.json");
  EXPECT_TRUE(has(velmora_run({"tavik", "info", (dir / "b.tavik").string()}).err, "No manifest.json found"));
}

class TavikCli : public test::ReportWorkspace {
 protected:
  void SetUp() override {
    ReportWorkspace::SetUp();
    if (IsSkipped()) return;
    run("CREATE (i:Investigation {id: 'inv1', research_question: 'How do tides sort the grains of an estuary bed?', "
        "status: 'in_progress'})-[:HAS_FINDING]->(:Finding {id: 'f1', statement: 'Grains <sort> & settle', "
        "confidence: 0.9, sources: '[{\"doi\": \"10.1/x\"}]'}), "
        "(i)-[:HAS_HYPOTHESIS]->(:Hypothesis {id: 'h1', statement: 'Tides sort grains', confidence: 0.8, "
        "test: 'Core samples'})");
  }

  // Exports inv1 and returns the folder the command reports.
  fs::path export_artefact(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"tavik", "export", "inv1", "-w", kName};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = velmora_run(args);
    EXPECT_EQ(r.status, 0);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("Tavik Artefact created: (.*)\n"))) << r.out << r.err;
    return m.size() > 1 ? fs::path(m[1].str()) : fs::path();
  }

  static platform::process::ProcessResult golden_run(const fs::path& folder) {
    platform::process::ProcessSpec spec;
    spec.argv = {"python3", (test::source_dir() / "tests/export/data/tavik_golden.py").string(), folder.string()};
    spec.timeout = std::chrono::seconds(60);
    return platform::process::run(spec);
  }
  static void golden(const fs::path& folder) {
    const auto r = golden_run(folder);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
};

TEST_F(TavikCli, ExportInfoVerify) {
  const auto r = velmora_run({"tavik", "export", "inv1", "-w", kName, "-c", "researcher1"});
  EXPECT_TRUE(has(r.out, "Investigation: How do tides sort the grains of an estuary bed?...\nStatus: in_progress\n"))
      << r.out << r.err;
  EXPECT_TRUE(has(r.out, "  Created: manifest.json\n\nTavik Artefact created: "));
  EXPECT_TRUE(
      has(r.out, "Tavik Artefact Statistics:\n  Findings: 1\n  Hypotheses: 1\n  Challenges: 0\n  References: 1\n"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("Tavik Artefact created: (.*/exports/research-inv1-[0-9]{8}-[0-9]{6}"
                                           "(-[0-9]+)?\\.tavik)\n")))
      << r.out;
  const fs::path folder = m[1].str();
  golden(folder);

  const auto info = velmora_run({"tavik", "info", folder.string() + "/"});
  EXPECT_TRUE(
      has(info.out, "Tavik Artefact: " + folder.filename().string() + "\n" + std::string(50, '=') +
                        "\n\nInvestigation ID: inv1\nQuestion: How do tides sort the grains of an estuary bed?..."))
      << info.out;
  EXPECT_TRUE(has(info.out, "Contributor:\n  ID: researcher1\n\nFiles: 5\nTotal Size: "));
  EXPECT_FALSE(has(info.out, "Address:"));

  const auto v = velmora_run({"tavik", "verify", folder.string()});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(has(v.out, "Verification PASSED")) << v.out << v.err;
  EXPECT_TRUE(has(v.out, "  [OK] Files match manifest.json\n  [OK] Contributor matches signatures/signature.json\n"))
      << v.out;
  EXPECT_TRUE(has(v.out, "  [OK] experiments/protocols.json\n"));
  EXPECT_TRUE(has(v.out, "not signed"));
  EXPECT_TRUE(has(v.out, "Warnings (1):\n  - No contributor address in signature"));

  // A second export in the same second gets a folder of its own, and its PDF is not listed; a
  // finding without confidence shows 0 per cent.
  run("MATCH (i:Investigation {id: 'inv1'}) CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'f0', statement: 'Unscored'})");
  const fs::path second = export_artefact({"--include-pdf", "-a", "0x1234567890abcdef1234567890"});
  EXPECT_NE(second, folder);
  ASSERT_TRUE(fs::exists(second / "summary.pdf"));
  const std::string pdf = test::pdf_text(second / "summary.pdf");
  for (const char* piece : {"Tavik Protocol Research Proposal", "Key Findings", "Grains <sort> & settle",
                            "Test: Core samples", "Investigation: inv1", "90.0%", "1. [0%] Unscored"})
    EXPECT_TRUE(has(pdf, piece)) << piece << "\n" << pdf;
  EXPECT_TRUE(std::regex_search(pdf, std::regex("High-Confidence Findings +1\n"))) << pdf;
  EXPECT_TRUE(test::renders(second / "summary.pdf", out("png")));
  EXPECT_TRUE(test::all_fonts_embedded(test::pdf_fonts(second / "summary.pdf")));
  const Json manifest = platform::json::parse(platform::fs::read_file(second / "manifest.json"));
  EXPECT_EQ(manifest["contents"]["total_files"], 5);
  const auto v2 = velmora_run({"tavik", "verify", second.string()});
  EXPECT_TRUE(has(v2.out, "Verification PASSED\n")) << v2.out << v2.err;
  EXPECT_TRUE(has(v2.out, "  Contributor: 0x1234567890abcdef12...\n"));
}

TEST_F(TavikCli, VerifyNamesEveryFault) {
  const fs::path folder = export_artefact({"-n", "base", "-c", "researcher1", "-a", "0xfeed"});
  EXPECT_EQ(velmora_run({"tavik", "verify", folder.string()}).status, 0);
  const Json manifest = platform::json::parse(platform::fs::read_file(folder / "manifest.json"));
  const std::string first_listed = manifest["contents"]["files"][0]["path"];
  const auto total_size = manifest["contents"]["total_size_bytes"].get<std::uintmax_t>();
  auto rewrite_manifest = [](const fs::path& f, const std::function<void(Json&)>& change) {
    Json m = platform::json::parse(platform::fs::read_file(f / "manifest.json"));
    change(m);
    platform::fs::write_file_atomic(f / "manifest.json", m.dump());
  };
  // The signature record changed, and the manifest's entries refitted to it: nothing signs the
  // manifest, so only the record's fit with the folder can tell.
  auto rewrite_signature = [&](const fs::path& f, const std::function<void(Json&)>& change) {
    Json sig = platform::json::parse(platform::fs::read_file(f / "signatures/signature.json"));
    change(sig);
    platform::fs::write_file_atomic(f / "signatures/signature.json", sig.dump());
    rewrite_manifest(f, [&](Json& m) {
      std::uintmax_t total = 0;
      for (auto& entry : m["contents"]["files"]) {
        const std::string bytes = platform::fs::read_file(f / entry["path"].get<std::string>());
        entry["size_bytes"] = bytes.size();
        entry["sha256"] = platform::digest::sha256_hex(bytes);
        total += bytes.size();
      }
      m["contents"]["total_size_bytes"] = total;
    });
  };
  const fs::path outside = out("outside.json");
  platform::fs::write_file_atomic(outside, platform::fs::read_file(folder / "sources/refs.json"));
  auto append = [](const fs::path& p, const std::string& text) {
    platform::fs::write_file_atomic(p, platform::fs::read_file(p) + text);
  };
  const std::string checksums = "signatures/checksum.sha256";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"tampered file",
       [&](const fs::path& f) { append(f / "experiments/protocols.json", " "); },
       {"Checksum mismatch for experiments/protocols.json"}},
      {"checksum file rewritten to fit",
       [&](const fs::path& f) {
         append(f / "experiments/protocols.json", " ");
         const std::string now =
             platform::digest::sha256_hex(platform::fs::read_file(f / "experiments/protocols.json"));
         std::string text = platform::fs::read_file(f / checksums);
         text = std::regex_replace(text, std::regex("[0-9a-f]{64}(  experiments/protocols.json)"), now + "$1");
         platform::fs::write_file_atomic(f / checksums, text);
       },
       {"Checksum mismatch for experiments/protocols.json in signatures/signature.json",
        "Merkle root in signatures/signature.json does not match the content files"}},
      {"checksum file of comments only",
       [&](const fs::path& f) {
         platform::fs::write_file_atomic(f / checksums, "# nothing here\n\n# Merkle Root: x\n");
       },
       {"No checksums listed in signatures/checksum.sha256",
        "Content file not listed in signatures/checksum.sha256: research.vlmr",
        "Merkle Root line of signatures/checksum.sha256 does not match signatures/signature.json"}},
      {"listed file missing",
       [&](const fs::path& f) { fs::remove(f / "experiments/protocols.json"); },
       {"Missing required file: experiments/protocols.json", "Listed file missing: experiments/protocols.json"}},
      {"symlink out of the folder",
       [&](const fs::path& f) {
         fs::remove(f / "sources/refs.json");
         fs::create_symlink(outside, f / "sources/refs.json");
       },
       {"Missing required file: sources/refs.json", "Listed file missing: sources/refs.json"}},
      {"another .vlmr format",
       [&](const fs::path& f) {
         platform::fs::write_file_atomic(f / "research.vlmr", R"({"version": "1.0", "type": "research_tree"})");
       },
       {"research.vlmr is not a Tavik artefact snapshot (version 2.0, type tavik_proposal)",
        "Checksum mismatch for research.vlmr"}},
      {"forged manifest figures",
       [&](const fs::path& f) {
         Json m = platform::json::parse(platform::fs::read_file(f / "manifest.json"));
         m["statistics"]["findings"] = 999;
         m["investigation"]["question"] = "Another question";
         platform::fs::write_file_atomic(f / "manifest.json", m.dump());
       },
       {"manifest.json statistics.findings is 999, research.vlmr holds 1",
        "manifest.json investigation.question is Another question, research.vlmr holds How do tides sort the grains "
        "of an estuary bed?"}},
      {"name climbing out",
       [&](const fs::path& f) { append(f / checksums, platform::digest::sha256_hex("x") + "  ../../outside.json\n"); },
       {"Listed file missing: ../../outside.json"}},
      {"manifest digest zeroed",
       [&](const fs::path& f) {
         rewrite_manifest(f, [](Json& m) { m["contents"]["files"][0]["sha256"] = std::string(64, '0'); });
       },
       {"Checksum mismatch for " + first_listed + " in manifest.json"}},
      {"manifest size changed",
       [&](const fs::path& f) { rewrite_manifest(f, [](Json& m) { m["contents"]["files"][0]["size_bytes"] = 1; }); },
       {"Size mismatch for " + first_listed + " in manifest.json"}},
      {"manifest file list cut to one entry",
       [&](const fs::path& f) {
         rewrite_manifest(f, [](Json& m) {
           Json& files = m["contents"]["files"];
           files = Json::array({files[0]});
         });
       },
       {"manifest.json contents.total_files is 5, it lists 1",
        "manifest.json does not list signatures/checksum.sha256"}},
      {"manifest list and totals cut to one entry",
       [&](const fs::path& f) {
         rewrite_manifest(f, [](Json& m) {
           Json& contents = m["contents"];
           contents["files"] = Json::array({contents["files"][0]});
           contents["total_files"] = 1;
           contents["total_size_bytes"] = contents["files"][0]["size_bytes"];
         });
       },
       {"manifest.json does not list sources/refs.json", "manifest.json does not list signatures/signature.json"}},
      {"manifest total size changed",
       [&](const fs::path& f) { rewrite_manifest(f, [](Json& m) { m["contents"]["total_size_bytes"] = 7; }); },
       {"manifest.json contents.total_size_bytes is 7, its files hold " + std::to_string(total_size)}},
      {"another rewards address in the signature record",
       [&](const fs::path& f) {
         Json sig = platform::json::parse(platform::fs::read_file(f / "signatures/signature.json"));
         sig["contributor"]["address"] = "0xattacker";
         platform::fs::write_file_atomic(f / "signatures/signature.json", sig.dump());
       },
       {"manifest.json contributor.address is 0xfeed, signatures/signature.json holds 0xattacker",
        "Checksum mismatch for signatures/signature.json in manifest.json"}},
      {"another contributor in the manifest",
       [&](const fs::path& f) { rewrite_manifest(f, [](Json& m) { m["contributor"]["id"] = "someone else"; }); },
       {"manifest.json contributor.id is someone else, signatures/signature.json holds researcher1"}},
      // Files the manifest does not list, and entries that are no regular file, never pass.
      {"file added",
       [&](const fs::path& f) { platform::fs::write_file_atomic(f / "run-me.sh", "rm -rf ~\n"); },
       {"File not listed in manifest.json: run-me.sh"}},
      {"file added in a sub-folder",
       [&](const fs::path& f) { platform::fs::write_file_atomic(f / "sources/extra.json", "{}"); },
       {"File not listed in manifest.json: sources/extra.json"}},
      {"huge sparse file added",
       [&](const fs::path& f) {
         platform::fs::write_file_atomic(f / "big.bin", "");
         fs::resize_file(f / "big.bin", 6ull << 30);
       },
       {"File not listed in manifest.json: big.bin"}},
      {"name that prints a verdict",
       [&](const fs::path& f) { platform::fs::write_file_atomic(f / "x\nVerification PASSED", ""); },
       {"File not listed in manifest.json: x\\x0aVerification PASSED"}},
      {"FIFO added",
       [&](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0); },
       {"Not a regular file: pipe (a FIFO)"}},
      {"link added",
       [&](const fs::path& f) { fs::create_symlink("research.vlmr", f / "alias.vlmr"); },
       {"Not a regular file: alias.vlmr (a link)"}},
      {"snapshot past the size bound",
       [&](const fs::path& f) { fs::resize_file(f / "research.vlmr", (64ull << 20) + 1); },
       {"research.vlmr is not checked: the file holds more than 67108864 bytes (64 MiB); the limit is set by "
        "limits.artefact_json_bytes",
        "Checksum mismatch for research.vlmr"}},
      // Each field of the signature record against the folder.
      {"signature names another investigation",
       [&](const fs::path& f) { rewrite_signature(f, [](Json& sig) { sig["investigation_id"] = "inv2"; }); },
       {"signatures/signature.json investigation_id is inv2, manifest.json holds inv1"}},
      {"SHA3-256 that fits no file",
       [&](const fs::path& f) {
         rewrite_signature(f, [](Json& sig) { sig["content_hashes"]["refs.json"]["sha3_256"] = std::string(64, 'a'); });
       },
       {"SHA3-256 mismatch for sources/refs.json in signatures/signature.json"}},
      {"size that fits no file",
       [&](const fs::path& f) {
         rewrite_signature(f, [](Json& sig) { sig["content_hashes"]["protocols.json"]["size_bytes"] = 1; });
       },
       {"Size mismatch for experiments/protocols.json in signatures/signature.json"}},
      {"extra content_hashes member",
       [&](const fs::path& f) {
         rewrite_signature(f,
                           [](Json& sig) { sig["content_hashes"]["run-me.sh"] = sig["content_hashes"]["refs.json"]; });
       },
       {"signatures/signature.json content_hashes holds run-me.sh, which is no content file"}},
      {"findings hash of other ids",
       [&](const fs::path& f) {
         rewrite_signature(
             f, [](Json& sig) { sig["tavik_proposal"]["findings_hash"] = platform::digest::sha256_hex("[\"f9\"]"); });
       },
       {"signatures/signature.json tavik_proposal.findings_hash is not the hash of the findings of research.vlmr"}},
      {"placeholder message other than the root",
       [&](const fs::path& f) {
         rewrite_signature(f, [](Json& sig) { sig["signature_placeholder"]["message"] = std::string(64, 'b'); });
       },
       {"signatures/signature.json signature_placeholder.message is not its merkle_root"}},
      {"signer other than the contributor",
       [&](const fs::path& f) {
         rewrite_signature(f, [](Json& sig) { sig["signature_placeholder"]["signer"] = "0xattacker"; });
       },
       {"signatures/signature.json signature_placeholder.signer is 0xattacker, its contributor.address is 0xfeed"}},
  };
  for (const auto& c : cases) {
    const fs::path copy = out(std::string("case-") + std::to_string(&c - cases.data()));
    fs::copy(folder, copy, fs::copy_options::recursive);
    c.spoil(copy);
    const auto r = velmora_run({"tavik", "verify", copy.string()});
    EXPECT_EQ(r.status, 1) << c.name;  // a script tells the verdict by the status
    EXPECT_FALSE(has(r.out, "Verification PASSED")) << c.name;
    EXPECT_TRUE(has(r.err, "Verification FAILED with ")) << c.name << "\n" << r.out << r.err;
    for (const auto& e : c.errors) EXPECT_TRUE(has(r.err, "  - " + e + "\n")) << c.name << ": " << e << "\n" << r.err;
  }

  // The independent reading tells a spoilt folder too.
  const auto spoilt = golden_run(out("case-0"));
  EXPECT_EQ(spoilt.exit_code, 1);
  EXPECT_TRUE(has(spoilt.out, "checksum.sha256: not as expected")) << spoilt.out << spoilt.err;

  // Strings of a received folder are printed with their control and reordering characters escaped.
  const fs::path copy = out("case-escape");
  fs::copy(folder, copy, fs::copy_options::recursive);
  append(copy / checksums, platform::digest::sha256_hex("x") + "  \x1b]0;owned\x07name\u202etxt.exe\n");
  const auto r = velmora_run({"tavik", "verify", copy.string()});
  EXPECT_TRUE(has(r.out, "  [MISSING] \\x1b]0;owned\\x07name\\u202etxt.exe\n")) << r.out;
  EXPECT_FALSE(has(r.out + r.err, "\x1b"));
  EXPECT_FALSE(has(r.out + r.err, "\u202e"));

  // A folder that is not there, or not a folder, is a failed verification too.
  for (const fs::path& path : {out("nosuch"), folder / "manifest.json"}) {
    const auto missing = velmora_run({"tavik", "verify", path.string()});
    EXPECT_EQ(missing.status, 1) << path;
    EXPECT_TRUE(has(missing.err, "Error: Tavik Artefact ")) << missing.err;
  }
  fs::create_directory(out("bare"));
  const auto bare = velmora_run({"tavik", "verify", out("bare").string()});
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(has(bare.err, "Verification FAILED with 7 error(s):")) << bare.err;
  EXPECT_TRUE(has(bare.out, "Warnings (1):\n  - No checksum file for verification"));
}

TEST_F(TavikCli, ExportRefusals) {
  fs::create_directories(workspace_dir("no_yaml"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"tavik", "export", "inv1"},
       "Error: No workspace specified. Use -w <workspace> or set current workspace with 'velmora use <workspace>'"},
      {{"tavik", "export", "inv1", "-w", "../tide_study-2024"},
       "Error: Invalid workspace name '../tide_study-2024': use letters, digits, '.', '_' and '-', starting with a letter or digit"},
      {{"tavik", "export", "inv1", "-w", "nosuch"}, "Error: Workspace 'nosuch' not found"},
      {{"tavik", "export", "inv1", "-w", "no_yaml"}, "Error: No configuration found in workspace 'no_yaml'"},
      {{"tavik", "export", "inv1", "-w", kName, "-n", "../escape"}, "Error: Artefact name must be a plain file name"},
      {{"tavik", "export", "inv1", "-w", kName, "-n", "a\x1b[2Jb"},
       "Error: Artefact name must be a plain file name. Got: a\\x1b[2Jb (it holds a control character)"},
      {{"tavik", "export", "inv1", "-w", kName, "-n", "report\u202efdp.exe"},
       "Error: Artefact name must be a plain file name. Got: report\\u202efdp.exe (it holds a character that "
       "reorders or hides text)"},
      {{"tavik", "export", "nosuch", "-w", kName}, "Error: Investigation 'nosuch' not found"},
      {{"tavik", "export", "inv1", "-w", kName, "-o", "exports"},
       "Error: Output path must be absolute. Got: exports\nExample: --output /home/user/exports"},
  };
  for (const auto& [args, error] : cases) {
    const auto r = velmora_run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, error)) << r.err;
    EXPECT_FALSE(has(r.out, "Tavik Artefact created"));
    // A workspace given is judged after the export's heading.
    if (args.size() > 3) {
      EXPECT_EQ(r.out.rfind("Exporting investigation ", 0), 0u) << r.out;
    }
  }
  EXPECT_FALSE(fs::exists(workspace_dir(kName) / "exports"));

  // A node of the older form keeps its question in `question`.
  run("CREATE (:Investigation {id: 'old1', question: 'An older question', status: 'completed'})");
  const auto r = velmora_run({"tavik", "export", "old1", "-w", kName, "-o", out("abs").string(), "-n", "old"});
  EXPECT_TRUE(has(r.out, "Investigation: An older question...")) << r.out << r.err;
  const Json m = platform::json::parse(platform::fs::read_file(out("abs/old.tavik/manifest.json")));
  EXPECT_EQ(m["investigation"]["question"], "An older question");
}

TEST_F(TavikCli, ExportNeverRemovesWhatItDidNotWrite) {
  const fs::path folder = export_artefact({"-n", "mine", "--include-pdf"});
  platform::fs::write_file_atomic(folder / "notes.txt", "mine");
  const std::string summary = platform::fs::read_file(folder / "summary.pdf");
  const auto refused = velmora_run({"tavik", "export", "inv1", "-w", kName, "-n", "mine"});
  EXPECT_TRUE(has(refused.err, "Error: Tavik Artefact already exists: " + folder.string())) << refused.err;
  EXPECT_FALSE(has(refused.out, "Tavik Artefact created"));

  run("MATCH (i:Investigation {id: 'inv1'}) CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'f2', statement: 'More'})");
  EXPECT_EQ(export_artefact({"-n", "mine", "--overwrite"}), folder);
  EXPECT_EQ(platform::fs::read_file(folder / "notes.txt"), "mine");
  EXPECT_EQ(platform::fs::read_file(folder / "summary.pdf"), summary);
  const Json manifest = platform::json::parse(platform::fs::read_file(folder / "manifest.json"));
  EXPECT_EQ(manifest["statistics"]["findings"], 2);
  // Every file of the folder is listed, the ones the export did not write too, and verify checks them.
  std::set<std::string> listed;
  for (const auto& entry : manifest["contents"]["files"]) listed.insert(entry["path"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{"notes.txt", "summary.pdf", "research.vlmr", "sources/refs.json",
                                           "experiments/protocols.json", "signatures/signature.json",
                                           "signatures/checksum.sha256"}));
  EXPECT_EQ(manifest["contents"]["total_files"], 7);
  EXPECT_TRUE(has(velmora_run({"tavik", "verify", folder.string()}).out, "Verification PASSED"));
  platform::fs::write_file_atomic(folder / "notes.txt", "changed");
  EXPECT_TRUE(
      has(velmora_run({"tavik", "verify", folder.string()}).err, "Checksum mismatch for notes.txt in manifest.json"));
  // A summary the export writes anew is left out of the manifest, as on a fresh folder.
  EXPECT_EQ(export_artefact({"-n", "mine", "--overwrite", "--include-pdf"}), folder);
  EXPECT_NE(platform::fs::read_file(folder / "summary.pdf"), summary);
  EXPECT_FALSE(has(platform::fs::read_file(folder / "manifest.json"), "summary.pdf"));
  const auto verified = velmora_run({"tavik", "verify", folder.string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  // A name that is a link to a folder writes into that folder.
  const fs::path elsewhere = out("elsewhere.tavik");
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, workspace_dir(kName) / "exports/linked.tavik");
  EXPECT_EQ(export_artefact({"-n", "linked", "--overwrite"}), workspace_dir(kName) / "exports/linked.tavik");
  EXPECT_TRUE(fs::is_regular_file(elsewhere / "manifest.json"));
  EXPECT_EQ(velmora_run({"tavik", "verify", elsewhere.string()}).status, 0);

  // Exports started together each get a folder of their own, and each says which.
  std::vector<std::future<fs::path>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(std::async(std::launch::async, [&] { return export_artefact(); }));
  std::set<fs::path> folders;
  for (auto& r : runs) folders.insert(r.get());
  EXPECT_EQ(folders.size(), 3u);
  for (const auto& f : folders) EXPECT_TRUE(fs::is_regular_file(f / "manifest.json")) << f;
}

TEST_F(TavikCli, ArtifactsInEveryFormat) {
  run("CREATE (:Finding {statement: 'Unscored é'}), (:Finding {description: 'Scored', confidence: 1})");
  run("CREATE (:SubQuestion {text: 'Où va le limon?'}), (:SubQuestion {})");
  const fs::path dir = out("set");

  const auto rva = velmora_run({"artifacts", kName, "--format", "rva", "-o", dir.string()});
  EXPECT_TRUE(has(rva.out, "✓ RVA: " + (dir / "research.rva").string() + "\n\nSuccessfully exported: RVA\n"))
      << rva.out << rva.err;
  const std::string rva_text = platform::fs::read_file(dir / "research.rva");
  EXPECT_TRUE(
      std::all_of(rva_text.begin(), rva_text.end(), [](char c) { return static_cast<unsigned char>(c) < 128; }));
  const Json artifact = platform::json::parse(rva_text);
  EXPECT_EQ(artifact["workspace"], kName);
  ASSERT_EQ(artifact["concepts"].size(), 3u);  // with the finding of the investigation
  for (const auto& c : artifact["concepts"]) {
    ASSERT_EQ(c["vector"].size(), 384u);
    for (const auto& x : c["vector"]) EXPECT_EQ(x.get<double>(), 0.1);
    if (c["text"] == "Unscored é") {
      EXPECT_EQ(c["confidence"], nullptr);  // no confidence costs no artifact
    }
  }
  EXPECT_TRUE(has(rva_text, "\"text\": \"Scored\",\n      \"confidence\": 1.0,"));
  EXPECT_TRUE(has(rva_text, "Unscored \\u00e9"));
  {}

  // The folder is there now: refused unless asked, and then only the export's own files change.
  platform::fs::write_file_atomic(dir / "notes.txt", "mine");
  const auto refused = velmora_run({"artifacts", kName, "--format", "vlmr", "-o", dir.string()});
  EXPECT_TRUE(has(refused.err, "Error: The output directory exists: " + dir.string())) << refused.out << refused.err;
  EXPECT_FALSE(fs::exists(dir / "research.vlmr"));
  const auto vlmr = velmora_run({"artifacts", kName, "--format", "vlmr", "-o", dir.string(), "--overwrite"});
  EXPECT_TRUE(has(vlmr.out, "Successfully exported: VLMR\n")) << vlmr.out << vlmr.err;
  EXPECT_FALSE(has(vlmr.out, "RVA"));
  EXPECT_FALSE(has(vlmr.out, "notes.txt"));
  EXPECT_EQ(platform::fs::read_file(dir / "notes.txt"), "mine");
  const std::string tree = platform::fs::read_file(dir / "research.vlmr");
  EXPECT_TRUE(has(tree, "\\u00f9 va le limon?"));
  const Json doc = platform::json::parse(tree);
  EXPECT_EQ(doc["version"], "1.0");
  EXPECT_EQ(doc["type"], "research_tree");
  EXPECT_EQ(doc["nodes"].size(), 2u);
  EXPECT_EQ(doc["edges"], Json::array());

  // A link to the folder is the folder.
  fs::create_directory_symlink(dir, out("link"));
  const auto linked = velmora_run({"artifacts", kName, "--format", "vlmr", "-o", out("link").string(), "--overwrite"});
  EXPECT_EQ(linked.status, 0) << linked.out << linked.err;
  EXPECT_TRUE(has(linked.out, "Successfully exported: VLMR\n")) << linked.out << linked.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "research.vlmr"));
  const auto unasked = velmora_run({"artifacts", kName, "--format", "vlmr", "-o", out("link").string()});
  EXPECT_TRUE(has(unasked.err, "Error: The output directory exists: ")) << unasked.err;

  const auto pdf = velmora_run({"artifacts", kName, "--format", "pdf", "-o", dir.string(), "--overwrite"});
  EXPECT_TRUE(has(pdf.out, "Generating PDF with AI enhancement...\n")) << pdf.out << pdf.err;
  EXPECT_TRUE(has(pdf.out, "✓ PDF: " + (dir / "research.pdf").string() + "\n"));
  EXPECT_TRUE(has(test::pdf_text(dir / "research.pdf"), "Tide Study 2024"));
  EXPECT_FALSE(has(pdf.out, "PDF enhanced with")) << pdf.out;  // no model wrote any of it
  EXPECT_EQ(platform::fs::read_file(dir / "notes.txt"), "mine");

  const auto all = velmora_run({"artifacts", kName});
  EXPECT_TRUE(has(all.out, "Successfully exported: PDF, RVA, VLMR\n")) << all.out << all.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(all.out, m, std::regex("Location: (.*/exports/[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6})\n")));
  for (const char* f : {"research.pdf", "research.rva", "research.vlmr"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(m[1].str()) / f)) << f;
    EXPECT_TRUE(std::regex_search(all.out, std::regex(std::string("  ") + f + ": [0-9]+\\.[0-9] KB\n"))) << f;
  }

  const auto nosuch = velmora_run({"artifacts", "nosuch"});
  EXPECT_EQ(nosuch.status, 0);
  EXPECT_TRUE(has(nosuch.err, "Error: Workspace 'nosuch' not found"));
  // A folder without a readable velmora.yaml is refused before an export folder is made for it:
  // one without the file is no workspace (status 0, as for any name), one whose file is broken is
  // a failure (status 1).
  fs::create_directories(workspace_dir("no_yaml"));
  write_workspace("broken", "database: [\n");
  for (const auto& [name, status] : {std::pair{"no_yaml", 0}, std::pair{"broken", 1}}) {
    const auto refused = velmora_run({"artifacts", name});
    EXPECT_EQ(refused.status, status) << name;
    EXPECT_TRUE(refused.err.starts_with("Error: ")) << name << ": " << refused.err;
    EXPECT_EQ(refused.out, "") << name;
    EXPECT_FALSE(fs::exists(workspace_dir(name) / "exports")) << name;
  }
  EXPECT_TRUE(has(velmora_run({"artifacts", "no_yaml"}).err, "Error: Workspace 'no_yaml' not found"));
  const auto bad = velmora_run({"artifacts", kName, "--format", "PDF"});
  EXPECT_NE(bad.status, 0);
}

// Research that cannot be read is no report of nothing: the PDF step fails, is not counted, and
// the command ends with status 1.
TEST_F(TavikCli, ArtifactsOfAnUnreadableGraph) {
  server_->stop();
  const auto pdf = velmora_run({"artifacts", kName, "--format", "pdf", "-o", out("down").string()});
  EXPECT_EQ(pdf.status, 1) << pdf.out << pdf.err;
  EXPECT_TRUE(has(pdf.err, "✗ PDF generation error: ")) << pdf.err;
  EXPECT_FALSE(has(pdf.out, "✓ PDF")) << pdf.out;
  EXPECT_FALSE(has(pdf.out, "Successfully exported")) << pdf.out;
  EXPECT_TRUE(has(pdf.err, "No artifacts were exported")) << pdf.err;
  EXPECT_FALSE(fs::exists(out("down/research.pdf")));
  const auto all = velmora_run({"artifacts", kName, "-o", out("down-all").string()});
  EXPECT_EQ(all.status, 1);
  EXPECT_TRUE(has(all.err, "✗ VLMR generation error: ")) << all.err;
  EXPECT_FALSE(has(all.out, "Successfully exported")) << all.out;
}

// The program of the build with some writer modules left out: the binary and the module loader's
// library (which looks for modules beside its own real path) copied, every other library linked
// into a lib folder beside them.
fs::path program_without(const fs::path& root, const std::set<std::string>& left_out) {
  platform::fs::ensure_dir(root / "bin");
  platform::fs::ensure_dir(root / "lib");
  fs::copy_file(test::velmora_binary(), root / "bin/velmora");
  fs::permissions(root / "bin/velmora", fs::perms::owner_all);
  for (const auto& e : fs::directory_iterator(test::build_dir() / "lib"))
    if (e.path().filename() == "libvelmora_platform_module_loader.so")
      fs::copy_file(e.path(), root / "lib" / e.path().filename());
    else if (!left_out.count(e.path().filename().string()))
      fs::create_symlink(e.path(), root / "lib" / e.path().filename());
  return root / "bin/velmora";
}

TEST_F(TavikCli, ArtifactsWithWritersMissing) {
  const fs::path velmora =
      program_without(out("partial"), {"libvelmora_export_vector_artifact.so", "libvelmora_export_pdf_writer.so",
                                       "libvelmora_export_model_ensemble.so"});
  auto artifacts = [&](const std::string& format) {
    platform::process::ProcessSpec spec;
    spec.argv = {velmora.string(), "artifacts", kName, "--format", format, "-o", out("set-" + format).string()};
    spec.timeout = std::chrono::seconds(60);
    return platform::process::run(spec);
  };
  const auto rva = artifacts("rva");
  EXPECT_EQ(rva.exit_code, 0);
  EXPECT_TRUE(has(rva.err, "⚠ RVA generation not available\nNo artifacts were exported\n")) << rva.err;
  EXPECT_TRUE(has(rva.out, "  Rebuild velmora with its sentence-embedding module")) << rva.out;
  const auto all = artifacts("all");
  EXPECT_FALSE(has(all.out + all.err, "RVA")) << all.out << all.err;
  EXPECT_TRUE(has(all.err, "Note: Refined PDF not available: ")) << all.err;
  EXPECT_TRUE(has(all.err, "⚠ PDF generation not available\n")) << all.err;
  EXPECT_TRUE(has(all.out, "Successfully exported: VLMR\n")) << all.out;
  EXPECT_FALSE(fs::exists(out("set-all/research.pdf")));
}

// The report writer's own lines reach the console the command was handed, in their place between
// the command's lines, and nothing goes to the process's own output.
TEST_F(TavikCli, ArtifactsReportLinesGoToTheCommandsConsole) {
  const fs::path dir = out("in-process");
  test::RecordingRuntime runtime;
  testing::internal::CaptureStdout();
  const auto r = test::velmora_in_process({"artifacts", kName, "--format", "pdf", "-o", dir.string()}, runtime);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto asked = r.out.find("Generating PDF with AI enhancement...\n");
  const auto ensemble = r.out.find("LLM System initialized with: ");
  const auto written = r.out.find("✓ PDF: " + (dir / "research.pdf").string() + "\n");
  EXPECT_NE(ensemble, std::string::npos) << r.out;
  EXPECT_LT(asked, ensemble) << r.out;
  EXPECT_LT(ensemble, written) << r.out;
  EXPECT_NE(written, std::string::npos) << r.out;
}

// Without the PDF layer only the summary is missing: export, info and verify work.
TEST_F(TavikCli, TavikWithoutThePdfLayer) {
  const fs::path velmora = program_without(out("nopdf"), {"libvelmora_platform_pdf.so"});
  auto tavik = [&](std::vector<std::string> args) {
    platform::process::ProcessSpec spec;
    spec.argv = {velmora.string(), "tavik"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = std::chrono::seconds(60);
    return platform::process::run(spec);
  };
  const auto exported = tavik({"export", "inv1", "-w", kName, "-n", "plain", "--include-pdf"});
  EXPECT_EQ(exported.exit_code, 0);
  EXPECT_TRUE(has(exported.err, "  Warning: PDF generation failed: ")) << exported.out << exported.err;
  EXPECT_TRUE(has(exported.out, "Tavik Artefact created: ")) << exported.out << exported.err;
  const fs::path folder = workspace_dir(kName) / "exports/plain.tavik";
  EXPECT_FALSE(fs::exists(folder / "summary.pdf"));
  EXPECT_TRUE(has(tavik({"info", folder.string()}).out, "Investigation ID: inv1"));
  EXPECT_TRUE(has(tavik({"verify", folder.string()}).out, "Verification PASSED"));
}

}  // namespace
}  // namespace velmora
