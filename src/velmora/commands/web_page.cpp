#include "velmora/commands/web_page.h"

namespace velmora::commands::web {

namespace {

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string dashboard_html(const std::string& workspace, const std::string& token) {
  const std::string ws = html_escape(workspace);
  const std::string t = html_escape(token);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>" +
         ws +
         " - velmora</title>\n"
         "<link rel=\"stylesheet\" href=\"/dashboard.css?token=" +
         t +
         "\">\n"
         "</head>\n<body data-workspace=\"" +
         ws +
         "\">\n"
         "<header><h1>" +
         ws +
         "</h1><p>Research dashboard</p></header>\n"
         "<main>\n"
         "<section><h2>Discoveries and findings</h2><p id=\"discoveries-status\">Loading...</p>\n"
         "<table><thead><tr><th>Statement</th><th>Confidence</th><th>Evidence</th><th>Time</th></tr></thead>"
         "<tbody id=\"discoveries\"></tbody></table></section>\n"
         "<section><h2>Branches and sub-questions</h2><p id=\"branches-status\">Loading...</p>\n"
         "<table><thead><tr><th>Id</th><th>Question</th><th>Status</th><th>Depth</th><th>Discoveries</th>"
         "<th>Average confidence</th></tr></thead><tbody id=\"branches\"></tbody></table></section>\n"
         "</main>\n"
         "<script src=\"/dashboard.js?token=" +
         t +
         "\"></script>\n"
         "</body>\n</html>\n";
}

std::string dashboard_js() {
  return R"JS((function () {
  "use strict";
  var token = new URLSearchParams(location.search).get("token") || "";
  var ws = document.body.getAttribute("data-workspace");
  function get(path, extra) {
    var params = new URLSearchParams(extra || {});
    params.set("token", token);
    return fetch(path + "?" + params.toString(), {headers: {Accept: "application/json"}}).then(function (r) {
      return r.json().then(function (body) { return {ok: r.ok, status: r.status, body: body}; });
    });
  }
  function row(tbody, cls, values) {
    var tr = document.createElement("tr");
    tr.className = cls;
    values.forEach(function (v) {
      var td = document.createElement("td");
      td.textContent = v === null || v === undefined ? "" : String(v);
      tr.appendChild(td);
    });
    tbody.appendChild(tr);
  }
  function pct(c) { return typeof c === "number" ? (c * 100).toFixed(1) + "%" : ""; }
  function failed(status, r) {
    status.textContent = "Error: " + (r.body && typeof r.body.detail === "string" ? r.body.detail : r.status);
  }
  var base = "/workspace/" + encodeURIComponent(ws);
  get(base + "/discoveries", {min_confidence: "0"}).then(function (r) {
    var status = document.getElementById("discoveries-status");
    if (!r.ok) return failed(status, r);
    var tbody = document.getElementById("discoveries");
    status.textContent = r.body.length + (r.body.length === 1 ? " entry" : " entries");
    r.body.forEach(function (d) {
      row(tbody, "discovery", [d.statement, pct(d.confidence), (d.evidence || []).join("; "), d.timestamp]);
    });
  }).catch(function (e) { document.getElementById("discoveries-status").textContent = "Error: " + e; });
  get(base + "/branches").then(function (r) {
    var status = document.getElementById("branches-status");
    if (!r.ok) return failed(status, r);
    var tbody = document.getElementById("branches");
    var keys = Object.keys(r.body);
    status.textContent = keys.length + (keys.length === 1 ? " entry" : " entries");
    keys.forEach(function (k) {
      var b = r.body[k];
      row(tbody, "branch", [k, b.question, b.status, b.depth, b.discovery_count, pct(b.avg_confidence)]);
    });
  }).catch(function (e) { document.getElementById("branches-status").textContent = "Error: " + e; });
})();
)JS";
}

std::string dashboard_css() {
  return R"CSS(body { font-family: "DejaVu Sans", "Liberation Sans", sans-serif; margin: 2rem; color: #2c3e50; background: #faf7f2; }
header h1 { margin-bottom: 0; } header p { color: #6b6b6b; margin-top: 0.2rem; }
section { margin-top: 2rem; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { border: 1px solid #e8e8e8; padding: 0.4rem 0.6rem; text-align: left; vertical-align: top; }
th { background: #f0ebe3; }
)CSS";
}

}  // namespace velmora::commands::web
