#pragma once
// The address a web view of the window loads, made from a page address of
// the PBX's directory or URL templates. Any thread.

#include "common/UString.h"

// The address made loadable: one that begins with "http://", "https://" or
// "about:" keeps its beginning, one without a scheme gets "http://" in
// front, and every byte that is a space, a control character or above 127
// is written as "%" and two lower-case hexadecimal digits. An address of
// any other scheme (file:, javascript:, data:, ...) is refused: the result
// is empty and the view loads nothing.
UString AppleParseURL(UString& url);
