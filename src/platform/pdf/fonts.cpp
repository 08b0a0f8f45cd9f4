#include "platform/pdf/fonts.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

namespace velmora::platform::pdf {

namespace {

// DejaVu carries the scripts the Liberation faces lack (Greek is in both; Cyrillic, Armenian,
// Georgian, symbols, ... only in DejaVu).
constexpr const char* kFallback = "DejaVu Sans";

struct Registry {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> families;  // registered name -> family
  std::map<std::string, std::string, std::less<>> files;     // registered name -> file
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

struct Base14 {
  const char* name;
  const char* family;
  bool bold, italic;
};

constexpr Base14 kBase14[] = {
    {"Helvetica", "Liberation Sans", false, false},
    {"Helvetica-Bold", "Liberation Sans", true, false},
    {"Helvetica-Oblique", "Liberation Sans", false, true},
    {"Helvetica-BoldOblique", "Liberation Sans", true, true},
    {"Times-Roman", "Liberation Serif", false, false},
    {"Times-Bold", "Liberation Serif", true, false},
    {"Times-Italic", "Liberation Serif", false, true},
    {"Times-BoldItalic", "Liberation Serif", true, true},
    {"Courier", "Liberation Mono", false, false},
    {"Courier-Bold", "Liberation Mono", true, false},
    {"Courier-Oblique", "Liberation Mono", false, true},
    {"Courier-BoldOblique", "Liberation Mono", true, true},
    {"Symbol", kFallback, false, false},
    {"ZapfDingbats", kFallback, false, false},
};

// Bumped at every registration, so each thread's context picks up the new fonts.
std::atomic<unsigned> font_generation{0};

}  // namespace

void register_font(const std::string& name, const std::filesystem::path& file) {
  {
    // Report canvases register their font at every report; fontconfig would add the file again.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (auto it = r.files.find(name); it != r.files.end() && it->second == file.string()) return;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw FontError("Font file not found: " + file.string());
  const auto* path = reinterpret_cast<const FcChar8*>(file.c_str());
  if (!FcConfigAppFontAddFile(nullptr, path)) throw FontError("Not a TrueType font: " + file.string());
  std::string family;
  if (FcFontSet* set = FcConfigGetFonts(nullptr, FcSetApplication)) {
    for (int i = 0; i < set->nfont && family.empty(); ++i) {
      FcChar8* f = nullptr;
      FcChar8* fam = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &f) == FcResultMatch &&
          std::strcmp(reinterpret_cast<const char*>(f), file.c_str()) == 0 &&
          FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &fam) == FcResultMatch)
        family = reinterpret_cast<const char*>(fam);
    }
  }
  if (family.empty()) throw FontError("Not a TrueType font: " + file.string());
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.families[name] = family;
    r.files[name] = file.string();
  }
  font_generation.fetch_add(1);
}

bool is_registered_font(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.families.find(name) != r.families.end();
}

FontFace resolve_font(std::string_view name) {
  for (const auto& b : kBase14)
    if (name == b.name) return {std::string(b.family) + "," + kFallback, b.bold, b.italic};
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (auto it = r.families.find(name); it != r.families.end()) return {it->second + "," + kFallback, false, false};
  }
  // Any other name is tried as a fontconfig family; a comma in it would smuggle in a list.
  std::string family;
  for (char c : name)
    if (c != ',' && c != ';') family.push_back(c);
  if (family.empty()) return {kFallback, false, false};
  return {family + "," + kFallback, false, false};
}

PangoFontDescription* font_description(std::string_view name, double size, bool bold, bool italic) {
  FontFace face = resolve_font(name);
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, face.families.c_str());
  pango_font_description_set_weight(d, (face.bold || bold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, (face.italic || italic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
  return d;
}

PangoContext* layout_context() {
  struct Holder {
    PangoContext* ctx = nullptr;
    unsigned generation = ~0u;
    ~Holder() {
      if (ctx) g_object_unref(ctx);
    }
  };
  thread_local Holder h;
  const unsigned gen = font_generation.load();
  if (h.ctx == nullptr || h.generation != gen) {
    if (h.ctx) g_object_unref(h.ctx);
    PangoFontMap* map = pango_cairo_font_map_get_default();
    if (gen != 0 && PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
    h.ctx = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(h.ctx, 72.0);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(h.ctx, options);
    cairo_font_options_destroy(options);
    h.generation = gen;
  }
  return h.ctx;
}

}  // namespace velmora::platform::pdf
