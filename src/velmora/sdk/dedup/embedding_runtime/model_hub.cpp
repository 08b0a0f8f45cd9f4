// The model-hub cache and the hub: finding the model's snapshot, fetching it once, and the
// module's entry points.
#include "velmora/sdk/dedup/embedding_runtime.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"

#include "velmora/sdk/dedup/embedding_runtime/encoder.h"
#include "velmora/sdk/dedup/embedding_runtime/model_files.h"
#include "velmora/errors.h"

namespace velmora::sdk::dedup {

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace detail;

// Decides whether a word may become one path component. Without slashes or a leading dot it can be
// neither "..", nor a hidden name, nor a path that leaves its folder. The cast to unsigned char is
// needed because isalnum is undefined for negative char values.
bool is_safe_name(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.size() > 200) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// A full id is 40 lower-case hex digits; a shortened or upper-case one is refused and gets treated
// as an ordinary name.
bool is_commit_hash(std::string_view s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "org/name", each part a plain file-name word, so the id can name a folder and a URL path.
void check_model_id(const std::string& id) {
  // The split is at the first slash, so "a/b/c" leaves "b/c" as the second part, which fails
  // because a slash is not an allowed character.
  const auto slash = id.find('/');
  if (slash == std::string::npos || !is_safe_name(std::string_view(id).substr(0, slash)) ||
      !is_safe_name(std::string_view(id).substr(slash + 1)))
    throw EmbeddingModelError("model id " + id + " is not of the form owner/name");
}

stdfs::path cache_root(const EmbeddingRuntimeOptions& options) {
  const stdfs::path cache = options.cache_dir.empty() ? platform::fs::home_dir() / ".cache" / "huggingface" / "hub"
                                                      : stdfs::path(options.cache_dir);
  // The id's slash becomes two dashes, so "org/name" gives the single folder "models--org--name".
  // The search resumes at the replaced spot, and as the dashes hold no slash the loop ends.
  std::string folder = "models--" + options.model_id;
  for (std::size_t i = folder.find('/'); i != std::string::npos; i = folder.find('/', i)) folder.replace(i, 1, "--");
  return cache / folder;
}

// Tries the revision as a commit folder, then as a name recorded under refs, then falls back to a
// scan of the snapshots. Each candidate has to pass has_model_files, so a partly filled folder is
// passed over. Nothing is fetched here, and an empty result means no complete snapshot was found.
std::string find_in_cache(const EmbeddingRuntimeOptions& options) {
  check_model_id(options.model_id);
  const stdfs::path root = cache_root(options);
  const stdfs::path snapshots = root / "snapshots";
  std::error_code ec;
  // The hash test comes before the join, so the revision is used as a folder name only once its
  // characters are known to be hex digits.
  if (is_commit_hash(options.revision) && has_model_files(snapshots / options.revision))
    return (snapshots / options.revision).string();
  if (is_safe_name(options.revision) && is_file(root / "refs" / options.revision)) {
    // The ref file holds a commit hash as text. Trailing white space, such as a final newline, is
    // cut first, since it would make the length differ from 40.
    std::string commit = read_text_file(root / "refs" / options.revision);
    while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();
    // The ref's content is checked like any other input before it becomes part of a path. A ref to
    // an absent or incomplete snapshot falls through to the scan below.
    if (is_commit_hash(commit) && has_model_files(snapshots / commit)) return (snapshots / commit).string();
  }
  // A snapshot put in place by hand may have any folder name; take the newest complete one.
  std::optional<std::pair<stdfs::file_time_type, stdfs::path>> best;
  // If the snapshots folder does not exist, the constructor sets ec instead of throwing, the loop
  // body does not run and the result is empty.
  for (stdfs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || !has_model_files(it->path())) continue;
    const auto when = stdfs::last_write_time(it->path(), ec);
    // The comparison is strict, so of two folders with equal times the one met first stays.
    if (!best || when > best->first) best.emplace(when, it->path());
  }
  return best ? best->second.string() : std::string();
}

std::string hub_endpoint(const EmbeddingRuntimeOptions& options) {
  std::string endpoint = options.hub_endpoint;
  if (endpoint.empty()) {
    const char* env = std::getenv(HUB_ENDPOINT_ENV);
    endpoint = (env != nullptr && *env != '\0') ? env : DEFAULT_HUB_ENDPOINT;
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

// Streams a file's digest: SHA-256 of its bytes, or git's blob SHA-1 ("blob <size>\0" + bytes),
// which is what the hub reports for files kept outside its large-file store.
std::string file_digest(const stdfs::path& p, bool git_blob) {
  // The smart pointer frees the context on the throwing paths below as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), git_blob ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("digest unavailable");
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  if (git_blob) {
    // The size is written in decimal and followed by one zero byte, which is appended as a counted
    // string because a plain literal would end before it. A 12-byte file is therefore hashed as
    // "blob 12", the zero byte, then its content. This must go in ahead of the content.
    const std::string head = "blob " + std::to_string(stdfs::file_size(p)) + std::string(1, '\0');
    EVP_DigestUpdate(ctx.get(), head.data(), head.size());
  }
  // One buffer of 1,048,576 bytes is reused, so memory use does not grow with the size of the
  // weights.
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read normally comes up short and puts the stream in a failed state although it
    // delivered bytes. Testing the count rather than the stream keeps that final piece in the
    // digest.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xAF becomes "af". The digits are lower case
  // because download_model compares the text exactly with the hub's.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// One file as the hub lists it. A size of 0 or an empty checksum means the hub gave none;
// list_hub_files refuses a needed file without a size or without both checksums.
struct HubFile {
  // Path relative to the model folder; it may contain a subfolder, as in "1_Pooling/config.json".
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;    // from the large-file store entry
  std::string blob_sha;  // git blob id, for small files
};

// A failed download: the facility stays missing, for the reason given.
struct DownloadError : public VelmoraError {
  explicit DownloadError(const std::string& message) : VelmoraError(message, platform::ErrorKind::connection) {}
};

// Asks the hub about the revision and returns the files to fetch, each with a size and a checksum
// to hold the download to. The commit that the revision stands for comes back through the last
// parameter. Failures of the request and unusable answers are thrown as DownloadError.
std::vector<HubFile> list_hub_files(const std::string& endpoint, const EmbeddingRuntimeOptions& options,
                                    const HubLimits& limits, std::string& commit) {
  namespace http = platform::http;
  // The blobs parameter makes the hub include sizes and checksums in the listing, which the
  // selection below cannot do without.
  const std::string url =
      endpoint + "/api/models/" + options.model_id + "/revision/" + http::url_encode(options.revision) + "?blobs=true";
  http::Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  // The listing supplies the checksums that the files are later judged by, so it has to come from
  // the hub's own origin. The file downloads themselves may be redirected more freely.
  request.allow_redirect = http::only_to_origin_of(url);
  request.max_bytes = limits.reply_bytes;
  const http::Response r = http::send(request);
  if (r.too_large) throw DownloadError("the model hub's answer for " + options.model_id + " is refused: " + r.error);
  if (r.status == 0) throw DownloadError("the model hub at " + endpoint + " cannot be reached: " + r.error);
  if (r.redirect_refused)
    throw DownloadError("the model hub at " + endpoint + " redirected the listing of " + options.model_id +
                        " to another origin");
  if (!r.ok())
    throw DownloadError("the model hub at " + endpoint + " answered " + std::to_string(r.status) + " for " +
                        options.model_id);
  const json info = platform::json::try_parse<json>(r.body).value_or(json());
  if (!info.is_object() || !info.contains("siblings") || !info["siblings"].is_array())
    throw DownloadError("the model hub's answer for " + options.model_id + " lists no files");
  commit = info.value("sha", std::string());
  // The commit goes on to be a part of the download address and the name of the snapshot folder,
  // so a missing or malformed value stops here.
  if (!is_commit_hash(commit))
    throw DownloadError("the model hub's answer for " + options.model_id + " names no revision");

  std::map<std::string, HubFile> listed;
  for (const json& s : info["siblings"]) {
    if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) continue;
    HubFile f;
    f.name = s["rfilename"].get<std::string>();
    if (s.contains("lfs") && s["lfs"].is_object()) {
      const json& lfs = s["lfs"];
      if (lfs.contains("sha256") && lfs["sha256"].is_string()) f.sha256 = lfs["sha256"].get<std::string>();
      if (lfs.contains("size") && lfs["size"].is_number_unsigned()) f.size = lfs["size"].get<std::uint64_t>();
    }
    // The large-file entry's size takes precedence; the general size fills in when that entry is
    // absent or gives none.
    if (f.size == 0 && s.contains("size") && s["size"].is_number_unsigned()) f.size = s["size"].get<std::uint64_t>();
    if (s.contains("blobId") && s["blobId"].is_string()) f.blob_sha = s["blobId"].get<std::string>();
    // Assignment makes a later entry of the same name replace an earlier one.
    listed[f.name] = f;
  }
  // Files are picked by the fixed names in model_files.h, so whatever else the hub lists is
  // ignored and never becomes a local path.
  std::vector<HubFile> wanted;
  const platform::Bound& file_limit = limits.file_bytes;
  // Returns whether the file is listed and queues it if so. Optional means that it may be absent:
  // one that is listed without size or checksum, or above the limit, still throws.
  auto take = [&](const char* name, bool required) {
    auto it = listed.find(name);
    if (it == listed.end()) {
      if (required) throw DownloadError("the model hub lists no " + std::string(name) + " for " + options.model_id);
      return false;
    }
    if (it->second.size == 0 || (it->second.sha256.empty() && it->second.blob_sha.empty()))
      throw DownloadError("the model hub gives no size or checksum for " + std::string(name));
    if (it->second.size > file_limit.max)
      throw DownloadError(platform::excess_text(
          "the model hub lists " + std::string(name) + " with " + std::to_string(it->second.size) + " bytes,",
          file_limit, "bytes"));
    wanted.push_back(it->second);
    return true;
  };
  take(kConfigFile, true);
  take(kWeightsFile, true);
  // The tokenizer file is demanded only when there is no vocabulary, the same either-or rule that
  // has_model_files applies to a finished folder.
  if (!take(kVocabFile, false)) take(kTokenizerFile, true);
  for (const char* optional : {kTokenizerConfigFile, kSentenceConfigFile, kPoolingConfigFile}) take(optional, false);
  return wanted;
}

// Errors go into ec and are dropped, so a failed clean-up does not replace the download error that
// is on its way to the caller.
void remove_tree(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// Fetches the model into a private folder beside the snapshots, checks every file, then moves
// the folder into place as snapshots/<revision>, so nothing incomplete ever carries a final name.
std::string download_model(const EmbeddingRuntimeOptions& options, const HubLimits& limits) {
  namespace http = platform::http;
  const std::string endpoint = hub_endpoint(options);
  if (!http::allowed_base_url(endpoint)) throw DownloadError("the model hub address " + endpoint + " is not https");
  // The revision becomes a file name under refs at the end, so it is checked before anything is
  // requested or written.
  if (!is_safe_name(options.revision)) throw DownloadError("revision " + options.revision + " is not a plain name");
  std::string commit;
  const std::vector<HubFile> files = list_hub_files(endpoint, options, limits, commit);

  const stdfs::path root = cache_root(options);
  platform::fs::ensure_dir(root);
  // The folder lies beside snapshots, not in it, so the scan in find_in_cache does not see it.
  // Being under the same root also lets the final step be a rename instead of a copy.
  std::string pattern = (root / ".download-XXXXXX").string();
  // mkdtemp replaces the six X characters in the string itself, so afterwards the pattern holds
  // the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw DownloadError("cannot create a folder in " + root.string() + ": " + std::strerror(errno));
  const stdfs::path staging = pattern;
  try {
    auto progress = [&options](const std::string& file, std::uint64_t done, std::uint64_t total) {
      if (options.progress) options.progress(file, done, total);
    };
    for (const HubFile& f : files) {
      const stdfs::path dest = staging / f.name;
      platform::fs::ensure_dir(dest.parent_path());
      http::Request req;
      // The address names the commit, not the revision. A branch that moves between two requests
      // therefore cannot mix files of different commits.
      req.url = endpoint + "/" + options.model_id + "/resolve/" + commit + "/" + f.name;
      req.timeout = std::chrono::hours(1);
      req.stall_seconds = limits.stall_seconds;
      // The hub hands files out from its content store on other hosts; any https address may
      // serve them, since the bytes are held to the size and checksum the hub itself listed.
      req.allow_redirect = [](const std::string& next) { return http::allowed_base_url(next); };
      // The listed size is the cap, so a longer body is refused as too large; a shorter one is
      // caught by the size comparison after the transfer.
      req.max_bytes = platform::Bound{f.size, ""};
      progress(f.name, 0, f.size);
      const http::Response r =
          http::download(req, dest, [&](std::uint64_t blocks, std::uint64_t block_size, std::int64_t) {
            // Whole blocks can overshoot the end, hence the cap: with blocks of 8192 and a file of
            // 10000 bytes, two blocks make 16384 but 10000 is reported.
            if (blocks > 0) progress(f.name, std::min<std::uint64_t>(blocks * block_size, f.size), f.size);
            return true;
          });
      if (r.too_large)
        throw DownloadError("downloaded " + f.name + " has more than the " + std::to_string(f.size) +
                            " bytes the hub reports");
      if (r.redirect_refused)
        throw DownloadError("downloading " + f.name + " failed: the hub sent it on to an address that is not https");
      if (r.status == 0) throw DownloadError("downloading " + f.name + " failed: " + r.error);
      if (!r.ok()) throw DownloadError("downloading " + f.name + " failed: HTTP " + std::to_string(r.status));
      std::error_code ec;
      const auto got = stdfs::file_size(dest, ec);
      // Comparing sizes first gives a clearer message for a cut-off transfer and spares hashing
      // it.
      if (ec || got != f.size)
        throw DownloadError("downloaded " + f.name + " has " + std::to_string(ec ? 0 : got) +
                            " bytes, the hub reports " + std::to_string(f.size));
      // The SHA-256 is preferred because, for a file in the large-file store, git's blob id covers
      // the small pointer file and not the content. The blob id serves for files without such an
      // entry.
      const bool by_blob = f.sha256.empty();
      const std::string digest = file_digest(dest, by_blob);
      if (digest != (by_blob ? f.blob_sha : f.sha256))
        throw DownloadError("downloaded " + f.name + " does not match the checksum the hub reports");
      progress(f.name, f.size, f.size);
    }
    const stdfs::path snapshot = root / "snapshots" / commit;
    platform::fs::ensure_dir(snapshot.parent_path());
    std::error_code ec;
    // A folder cannot be renamed onto one that has content, so the whole-folder move is kept for
    // the case where the commit has no folder yet.
    if (!stdfs::exists(snapshot, ec)) {
      stdfs::rename(staging, snapshot);
    } else {
      // A snapshot folder already there (filled by hand, perhaps): add only what it lacks.
      for (const HubFile& f : files) {
        // A file already present stays as it is; the newly fetched copy is removed along with the
        // staging folder.
        if (is_file(snapshot / f.name)) continue;
        platform::fs::ensure_dir((snapshot / f.name).parent_path());
        stdfs::rename(staging / f.name, snapshot / f.name);
      }
      remove_tree(staging);
    }
    // Records which commit a name such as "main" stands for, so that find_in_cache can go straight
    // to the snapshot next time. It comes after the files are in place, so the ref does not point
    // at a snapshot still being filled. A revision that is itself the commit needs no ref.
    if (options.revision != commit) {
      platform::fs::ensure_dir(root / "refs");
      platform::fs::write_file_atomic(root / "refs" / options.revision, commit);
    }
    logger()->debug("Embedding model {} downloaded to {}", options.model_id, snapshot.string());
    return snapshot.string();
  } catch (...) {
    // If the rename has already happened, the staging path no longer exists and this does nothing,
    // so the finished snapshot survives a failure in writing the ref.
    remove_tree(staging);
    throw;
  }
}

// Builds the advice shown with a missing model. If the cache path cannot be worked out, a generic
// one stands in, so the hint does not hide the original reason.
std::string install_hint(const EmbeddingRuntimeOptions& options) {
  std::string root;
  try {
    root = cache_root(options).string();
  } catch (...) {
    root = "~/.cache/huggingface/hub/models--<owner>--<name>";
  }
  return "Copy the files of " + options.model_id + " (config.json, vocab.txt, model.safetensors, " +
         "tokenizer_config.json, sentence_bert_config.json, 1_Pooling/config.json) from " + DEFAULT_HUB_ENDPOINT + "/" +
         options.model_id + " into " + root +
         "/snapshots/<revision>/, or connect to the network so they can be downloaded once (hub address: " +
         HUB_ENDPOINT_ENV + ").";
}

}  // namespace

// Looks without downloading. An error, such as a malformed model id, is logged and returned as an
// empty string, just like a model that is not there.
std::string find_cached_embedding_model(const EmbeddingRuntimeOptions& options) {
  try {
    return find_in_cache(options);
  } catch (const std::exception& e) {
    logger()->debug("Looking for the embedding model failed: {}", e.what());
    return {};
  }
}

// Settles on a folder, then loads it. A given model_dir is used alone, without falling back to the
// cache; otherwise the cache is searched and the hub asked if that is permitted. Status missing
// means that the files could not be had and comes with an install hint, while failed covers other
// errors, such as a bad model id or an exception from load_model_dir.
EmbeddingRuntimeLoad load_embedding_runtime(const EmbeddingRuntimeOptions& options) {
  EmbeddingRuntimeLoad result;
  auto missing = [&](const std::string& why) {
    result.status = EmbeddingRuntimeStatus::missing;
    result.message = why;
    result.install_hint = install_hint(options);
    logger()->debug("Embedding model unavailable: {}", why);
    // Moves the shared result out, so callers have to return at once and not touch it again.
    return std::move(result);
  };
  try {
    stdfs::path dir;
    if (!options.model_dir.empty()) {
      dir = options.model_dir;
      if (!has_model_files(dir))
        return missing(dir.string() + " does not hold config.json, model.safetensors and vocab.txt");
    } else {
      check_model_id(options.model_id);
      dir = find_in_cache(options);
      if (dir.empty()) {
        // Both the permission and the limits are required, since the limits are dereferenced for
        // the call below.
        if (!options.allow_download || !options.hub_limits)
          return missing(options.model_id + " is not in the model cache " + cache_root(options).string());
        // The inner handler makes a failed download count as missing, with its hint; the outer one
        // would report it as failed.
        try {
          dir = download_model(options, *options.hub_limits);
        } catch (const std::exception& e) {  // the hub, the network or the cache folder failed
          return missing(e.what());
        }
      }
    }
    // Set before loading, so a failed result still tells which folder was tried.
    result.model_path = dir.string();
    result.runtime = load_model_dir(dir, options);
    result.status = EmbeddingRuntimeStatus::loaded;
  } catch (const std::exception& e) {
    result.status = EmbeddingRuntimeStatus::failed;
    result.runtime.reset();
    result.message = e.what();
    logger()->debug("Embedding model cannot be loaded: {}", e.what());
  }
  return result;
}

}  // namespace velmora::sdk::dedup

// The entry point under an unmangled name. As noexcept it must turn exceptions into a failed
// result, for one that escaped would end the process. Null options mean the defaults, and a null
// result makes the call do nothing.
extern "C" void velmora_load_embedding_runtime(const velmora::sdk::dedup::EmbeddingRuntimeOptions* options,
                                               velmora::sdk::dedup::EmbeddingRuntimeLoad* result) noexcept {
  using namespace velmora::sdk::dedup;
  if (result == nullptr) return;
  try {
    *result = load_embedding_runtime(options != nullptr ? *options : EmbeddingRuntimeOptions{});
  } catch (const std::exception& e) {  // allocation failure and the like
    result->status = EmbeddingRuntimeStatus::failed;
    result->runtime.reset();
    result->message = e.what();
  } catch (...) {
    result->status = EmbeddingRuntimeStatus::failed;
    result->runtime.reset();
    result->message = "unknown failure";
  }
}
