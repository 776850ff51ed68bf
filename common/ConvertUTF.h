#pragma once
// Conversions between UTF-32, UTF-16 and UTF-8 with the classic reference
// interface: each routine converts from *sourceStart up to sourceEnd into
// *targetStart up to targetEnd and leaves both start pointers after what it
// consumed and produced. A routine never reads at or past sourceEnd nor
// writes at or past targetEnd. Pure functions, callable from any thread.
//
// Ill-formed input:
// - UTF-8 input stops at the first ill-formed sequence in both modes
//   (sourceIllegal, source left on the sequence); a well-formed beginning of a
//   sequence cut off by sourceEnd gives sourceExhausted.
// - A high surrogate that ends UTF-16 input gives sourceExhausted.
// - strictConversion stops on a lone surrogate and on a value above U+10FFFF
//   (sourceIllegal, source left on the value).
// - lenientConversion turns a value above U+10FFFF into U+FFFD; a lone
//   surrogate passes through into UTF-32 and UTF-8 as it is and becomes
//   U+FFFD in UTF-16, which cannot carry it.

#include <cstdint>

typedef uint32_t UTF32;
typedef uint16_t UTF16;
typedef uint8_t UTF8;
typedef unsigned char Boolean;

enum ConversionResult {
    conversionOK = 0,     // the whole source was converted
    sourceExhausted = 1,  // the source ended inside a sequence
    targetExhausted = 2,  // the next character does not fit the target
    sourceIllegal = 3,    // an illegal value in the source
};

enum ConversionFlags {
    strictConversion = 0,
    lenientConversion = 1,
};

ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd, UTF16** targetStart,
                                     UTF16* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd, UTF32** targetStart,
                                     UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd, UTF16** targetStart,
                                    UTF16* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart,
                                    UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                                    UTF32* targetEnd, ConversionFlags flags);

// True when the sequence at source is complete before sourceEnd and
// well-formed: at most 4 bytes, no overlong form, no surrogate, nothing above
// U+10FFFF. False for an empty range.
Boolean isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd);
