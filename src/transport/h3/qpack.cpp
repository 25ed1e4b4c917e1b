/*
 * Converts between header lists and QPACK blocks, with a fresh nghttp3 encoder or decoder for each
 * call, so no compression state carries over from one block to the next. Small owner types release
 * what nghttp3 allocates on every way out, early returns and exceptions included. Faults in a
 * received block come back as an error code with a text, while running out of memory throws.
 */
#include "transport/h3/qpack.h"

#include <nghttp3/nghttp3.h>

#include <memory>
#include <stdexcept>

#include "transport/h3/h3_codec.h"

namespace tolvane::transport::h3 {

// The returned view points into `headers`, so the list must outlive it and stay unchanged. Names
// are compared byte for byte, so case matters.
std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (field.name == name) return std::string_view(field.value);
  }
  return std::nullopt;
}

namespace {

struct EncoderDeleter {
  void operator()(nghttp3_qpack_encoder* e) const { nghttp3_qpack_encoder_del(e); }
};
struct DecoderDeleter {
  void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
};
struct ContextDeleter {
  void operator()(nghttp3_qpack_stream_context* c) const { nghttp3_qpack_stream_context_del(c); }
};

// Owns the memory the encoder allocates while filling the buffer. It must be freed with the same
// allocator the encoder was given, and a copy would free it twice, hence no copying.
struct OwnedBuf {
  nghttp3_buf buf;
  OwnedBuf() { nghttp3_buf_init(&buf); }
  ~OwnedBuf() { nghttp3_buf_free(&buf, nghttp3_mem_default()); }
  OwnedBuf(const OwnedBuf&) = delete;
  OwnedBuf& operator=(const OwnedBuf&) = delete;
};

// Holds the references the decoder hands out with an emitted field. Both pointers stay null when a
// read emits nothing, so each is checked before release.
struct RcPair {
  nghttp3_qpack_nv nv{};
  ~RcPair() {
    if (nv.name) nghttp3_rcbuf_decref(nv.name);
    if (nv.value) nghttp3_rcbuf_decref(nv.value);
  }
};

}  // namespace

Bytes encodeHeaderBlock(const HeaderList& headers) {
  nghttp3_qpack_encoder* raw = nullptr;
  if (nghttp3_qpack_encoder_new(&raw, 0, nghttp3_mem_default()) != 0) throw std::bad_alloc();
  std::unique_ptr<nghttp3_qpack_encoder, EncoderDeleter> encoder(raw);

  // The entries borrow the strings in `headers` instead of copying them, so the list must stay
  // untouched until encoding is done.
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& field : headers) {
    nva.push_back(nghttp3_nv{
        reinterpret_cast<uint8_t*>(const_cast<char*>(field.name.data())),
        reinterpret_cast<uint8_t*>(const_cast<char*>(field.value.data())),
        field.name.size(),
        field.value.size(),
        NGHTTP3_NV_FLAG_NONE,
    });
  }
  OwnedBuf prefix, request, encoderStream;
  const int rv = nghttp3_qpack_encoder_encode(encoder.get(), &prefix.buf, &request.buf, &encoderStream.buf, 0,
                                              nva.data(), nva.size());
  if (rv != 0) throw std::runtime_error("QPACK encoding failed");
  // The prefix depends on how the field lines were encoded, so nghttp3 writes it to a buffer of
  // its own; on the wire it has to come first.
  Bytes out(prefix.buf.pos, prefix.buf.last);
  out.insert(out.end(), request.buf.pos, request.buf.last);
  return out;
}

std::variant<HeaderList, HeaderDecodeError> decodeHeaderBlock(ByteView block, std::size_t maxFieldSectionSize) {
  nghttp3_qpack_decoder* rawDecoder = nullptr;
  if (nghttp3_qpack_decoder_new(&rawDecoder, 0, 0, nghttp3_mem_default()) != 0) throw std::bad_alloc();
  std::unique_ptr<nghttp3_qpack_decoder, DecoderDeleter> decoder(rawDecoder);
  nghttp3_qpack_stream_context* rawContext = nullptr;
  if (nghttp3_qpack_stream_context_new(&rawContext, 0, nghttp3_mem_default()) != 0) throw std::bad_alloc();
  std::unique_ptr<nghttp3_qpack_stream_context, ContextDeleter> context(rawContext);

  HeaderList headers;
  std::size_t sectionSize = 0;
  const uint8_t* p = block.data();
  std::size_t left = block.size();
  for (;;) {
    // Declared inside the loop so that each round, or an early return, drops its references; the
    // strings are copied out before that.
    RcPair field;
    uint8_t flags = 0;
    const nghttp3_ssize n =
        nghttp3_qpack_decoder_read_request(decoder.get(), context.get(), &field.nv, &flags, p, left, 1);
    if (n < 0) {
      return HeaderDecodeError{error::kQpackDecompressionFailed,
                               std::string("malformed header block: ") + nghttp3_strerror(static_cast<int>(n))};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      // Only possible when the block references the dynamic table we disabled.
      return HeaderDecodeError{error::kQpackDecompressionFailed, "header block references the dynamic table"};
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      const nghttp3_vec name = nghttp3_rcbuf_get_buf(field.nv.name);
      const nghttp3_vec value = nghttp3_rcbuf_get_buf(field.nv.value);
      // Counted before the field is copied, so an oversized one is never stored. For example
      // ":method" with "CONNECT" counts 7 + 7 + 32 = 46; with a limit of 16384, 356 such fields
      // fit (16376) and the next is refused.
      sectionSize += name.len + value.len + 32;
      if (sectionSize > maxFieldSectionSize) {
        return HeaderDecodeError{error::kExcessiveLoad, "header field section too large"};
      }
      headers.push_back(HeaderField{std::string(reinterpret_cast<const char*>(name.base), name.len),
                                    std::string(reinterpret_cast<const char*>(value.base), value.len)});
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // A read that neither consumes input nor emits a field cannot get further; without this exit
    // the loop would spin forever.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      return HeaderDecodeError{error::kQpackDecompressionFailed, "truncated header block"};
    }
  }
  if (left != 0) return HeaderDecodeError{error::kQpackDecompressionFailed, "trailing bytes after header block"};
  return headers;
}

}  // namespace tolvane::transport::h3
