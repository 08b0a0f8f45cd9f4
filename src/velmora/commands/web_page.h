// The dashboard page of `velmora web`: a page that asks the HTTP API for the workspace's
// discoveries (or findings) and branches (or sub-questions) and shows them as tables. Data is
// put in as text, never as HTML.
#pragma once

#include <string>

namespace velmora::commands::web {

std::string dashboard_html(const std::string& workspace, const std::string& token);
std::string dashboard_js();
std::string dashboard_css();

}  // namespace velmora::commands::web
