// The parent page: one HTML file with its script and style sheet served beside it (the page
// allows no inline script or style), using the parent API from the browser. The files live in
// service/parent_page/ and are built into the program (embed.cmake), so tgservice reads no files
// at run time. Every value from the service is put into the page as text, never as markup.
#pragma once

#include <string_view>

#include "service/parent_page_files.h"

namespace tg::service {

inline constexpr std::string_view kPageScriptPath = "/parent.js";
inline constexpr std::string_view kPageStylePath = "/parent.css";

inline constexpr std::string_view kParentPage = page_files::kPage;
inline constexpr std::string_view kParentScript = page_files::kScript;
inline constexpr std::string_view kParentStyle = page_files::kStyle;

}  // namespace tg::service
