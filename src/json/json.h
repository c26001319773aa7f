#pragma once
// Marshal / Unmarshal / CopyByJson: how the process writes and reads every JSON document.

#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/codec.h"
#include "json/reader.h"

namespace json {

struct MarshalOptions {
  bool escape_html = true;
  size_t reserve = 512;
};

template <class T>
errors::Result<std::string> Marshal(const T& v, const MarshalOptions& opts = {}) {
  std::string out;
  out.reserve(opts.reserve);
  Writer w(out, opts.escape_html);
  Codec<T>::Encode(w, v);
  if (w.failed()) return errors::New(w.error());
  return out;
}

// Decodes an already parsed document into `out`. Type mismatches do not stop the decoding:
// the other fields are still filled and the first mismatch is returned.
template <class T>
errors::Error Decode(const Value& doc, T& out) {
  DecodeState st(DecodeMode::kJson);
  Codec<T>::Decode(doc, out, st);
  if (st.failed()) return errors::New(st.Message());
  return errors::Error();
}

// A syntax error leaves `out` untouched.
template <class T>
errors::Error Unmarshal(std::string_view data, T& out) {
  auto doc = Parse(data);
  if (!doc.ok()) return doc.error();
  return Decode(*doc, out);
}

// Copies `src` into `dst` by way of its JSON form.
template <class D, class S>
errors::Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return errors::New("dst cannot be nil");
  if (src == nullptr) return errors::New("src cannot be nil");
  auto data = Marshal(*src);
  if (!data.ok()) return errors::Errorf("unable to marshal src: %s", data.error());
  if (auto err = Unmarshal(*data, *dst)) {
    return errors::Errorf("unable to unmarshal into dst: %s", err);
  }
  return errors::Error();
}

}  // namespace json
