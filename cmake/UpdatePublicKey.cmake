# The checks of the build's update public key (base64 of a raw 32-byte
# Ed25519 key), made before anything is compiled: a key of small order lets
# one fixed signature verify any descriptor, and a non-canonical one names
# the same point as another text. The program's verifier refuses both too.

set(_vt_base64_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(_vt_hex_digits "0123456789abcdef")

# Sets out to the lower-case hexadecimal of the bytes that base64 text
# (well-formed, with its padding) stands for.
function(vt_base64_to_hex text out)
  string(REGEX REPLACE "=+$" "" text "${text}")
  string(LENGTH "${text}" length)
  set(bits 0)
  set(bit_count 0)
  set(hex "")
  math(EXPR last "${length} - 1")
  foreach(i RANGE 0 ${last})
    string(SUBSTRING "${text}" ${i} 1 character)
    string(FIND "${_vt_base64_alphabet}" "${character}" value)
    math(EXPR bits "((${bits} << 6) | ${value}) & 0xFFFF")
    math(EXPR bit_count "${bit_count} + 6")
    if(bit_count GREATER_EQUAL 8)
      math(EXPR bit_count "${bit_count} - 8")
      math(EXPR byte "(${bits} >> ${bit_count}) & 0xFF")
      math(EXPR high "${byte} >> 4")
      math(EXPR low "${byte} & 15")
      string(SUBSTRING "${_vt_hex_digits}" ${high} 1 high)
      string(SUBSTRING "${_vt_hex_digits}" ${low} 1 low)
      string(APPEND hex "${high}${low}")
    endif()
  endforeach()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# Sets out to why key cannot be the update public key, or to an empty text.
function(vt_update_key_problem key out)
  set(problem "")
  string(LENGTH "${key}" key_length)
  # Base64 of 32 bytes: 43 characters, the last carrying 4 bits, and one "=".
  if(NOT key_length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    set(problem "it is not the base64 of a 32-byte key")
  else()
    vt_base64_to_hex("${key}" hex)
    # y in little-endian order; the top bit of the last byte is the sign of x.
    string(SUBSTRING "${hex}" 0 62 low_bytes)
    string(SUBSTRING "${hex}" 62 2 top_byte)
    math(EXPR top "0x${top_byte} & 0x7F" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" top "${top}")
    string(LENGTH "${top}" top_length)
    if(top_length EQUAL 1)
      set(top "0${top}")
    endif()
    set(y "${low_bytes}${top}")
    # The eight points of small order: y = 0, 1, p - 1 and two pairs of order 8.
    set(small_order
        "0000000000000000000000000000000000000000000000000000000000000000"
        "0100000000000000000000000000000000000000000000000000000000000000"
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")
    if(y MATCHES "^(e[d-f]|f[0-9a-f])f+7f$")
      set(problem "it is not a canonical encoding (y is not below 2^255 - 19)")
    elseif(y IN_LIST small_order)
      set(problem "it is a point of small order, which verifies forged signatures")
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()
