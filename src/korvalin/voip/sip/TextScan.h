#pragma once

// Byte search for the message parsers: every occurrence of a few given bytes
// in a range. The parsers look at every line of a datagram for several names at
// once, so they jump from one byte of interest to the next (a line end or a
// name's first letter) instead of searching each line once per name. With
// GCC or Clang on a little-endian machine, 16 bytes are tested at a time.

#include <cstdint>
#include <cstring>

namespace KORVALIN::VOIP::SIP::TEXT {

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KORVALIN_TEXT_VECTORS 1
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
#endif

// Finds, in order, every byte of [begin, end) that equals one of Stops.
template <char... Stops>
class Scanner {
public:
    Scanner(const char* begin, const char* end) : _block(begin), _end(end) {}

    // The next such byte, or end when there is none left.
    const char* next() {
#ifdef KORVALIN_TEXT_VECTORS
        for (;;) {
            if (_bits[0] != 0) {
                const char* p = _block + (__builtin_ctzll(_bits[0]) >> 3);
                _bits[0] &= _bits[0] - 1;
                return p;
            }
            if (_bits[1] != 0) {
                const char* p = _block + 8 + (__builtin_ctzll(_bits[1]) >> 3);
                _bits[1] &= _bits[1] - 1;
                return p;
            }
            if (_loaded) {
                _block += 16;
            }
            if (_end - _block < 16) {
                break;
            }
            Bytes16 chunk;
            std::memcpy(&chunk, _block, sizeof(chunk));
            // Each byte of hit is all ones where chunk holds one of Stops.
            const auto hit = ((chunk == static_cast<unsigned char>(Stops)) | ...);
            std::memcpy(_bits, &hit, sizeof(_bits));
            // One bit per matching byte: its top bit.
            _bits[0] &= 0x8080808080808080ULL;
            _bits[1] &= 0x8080808080808080ULL;
            _loaded = true;
        }
        _loaded = false;
#endif
        for (; _block < _end; ++_block) {
            if (((*_block == Stops) || ...)) {
                return _block++;
            }
        }
        return _end;
    }

private:
    const char* _block;  // the 16 bytes that _bits describe; then the rest, byte by byte
    const char* _end;
#ifdef KORVALIN_TEXT_VECTORS
    uint64_t _bits[2] = {0, 0};
    bool _loaded = false;
#endif
};

}  // namespace KORVALIN::VOIP::SIP::TEXT
