# cmake -P: the configure step's refusal of update public keys that cannot
# be trusted, and its acceptance of a sound one.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/UpdatePublicKey.cmake)

set(failures 0)
# Each case: key, then the start of the expected problem ("-" for none).
set(cases
    # A real key made by vtpackage keygen.
    "wk5Q9wWoXgpdD5sUH0IsMaNLwt0zunC8epAkejgRsVU=|-"
    # The points of small order, with either sign.
    "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=|it is a point of small order"
    "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=|it is a point of small order"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=|it is a point of small order"
    "7P///////////////////////////////////////38=|it is a point of small order"
    "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=|it is a point of small order"
    "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU=|it is a point of small order"
    "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=|it is a point of small order"
    # y = p and y = 2^255 - 1: not below the prime.
    "7f///////////////////////////////////////38=|it is not a canonical encoding"
    "/////////////////////////////////////////38=|it is not a canonical encoding"
    "short=|it is not the base64 of a 32-byte key")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 key)
  list(GET parts 1 expected)
  vt_update_key_problem("${key}" problem)
  if(expected STREQUAL "-")
    if(NOT problem STREQUAL "")
      message(SEND_ERROR "${key}: refused (${problem}), expected accepted")
    endif()
  else()
    string(FIND "${problem}" "${expected}" at)
    if(NOT at EQUAL 0)
      message(SEND_ERROR "${key}: got \"${problem}\", expected \"${expected}\"")
    endif()
  endif()
endforeach()
