// Decoding of the small JSON records the pairing service sends: records with
// a single text field, read the way the service's own JSON tooling reads them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// True when `text` is exactly one JSON value (RFC 8259), with nothing but
// JSON white space (blank, tab, LF, CR) around it. Strings must be valid
// UTF-8; numbers too large for a double are refused.
bool isOneJSONValue(std::string_view text);

// Decodes `text` into the text field `field` of the record `recordName`,
// found in a JSON object under `key`:
// - `text` must be exactly one JSON value (else the JSON reader's description
//   of the fault; an empty or cut-off text gives "unexpected end of JSON
//   input");
// - a member matches when its key is `key`, or equals it with ASCII letter
//   case ignored; other members are ignored; matching members are applied in
//   order, so the last string wins, and a null member leaves the field as it
//   was;
// - null in place of the object leaves the field as it was;
// - any other value in place of the object, or a matching member whose value
//   is neither a string nor null, fails with "json: cannot unmarshal KIND
//   into ..." naming the record and the key.
// On failure `field` may hold a value decoded before the fault was found.
Status decodeStringField(std::string_view text, std::string_view recordName,
                         std::string_view key, std::string& field);
