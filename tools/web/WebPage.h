// The one page vynweb serves: plain HTML, CSS and JavaScript, kept in the
// binary; it loads nothing from anywhere else.
#pragma once

namespace vynweb {

const char* pageHtml();
const char* pageStyle();
const char* pageScript();

}  // namespace vynweb
