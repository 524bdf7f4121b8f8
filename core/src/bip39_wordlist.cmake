# Embeds the BIP-39 English word list (Debian's python3-mnemonic) as a generated source.
# The list is checked against the SHA-256 of the standard English list; anything else stops
# the configure step, since a changed list would turn the same words into different codes.
set(VORNA_BIP39_LIST /usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt
    CACHE FILEPATH "The BIP-39 English word list (from python3-mnemonic)")
set(_bip39_sha256 2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda)

if(NOT EXISTS ${VORNA_BIP39_LIST})
  message(FATAL_ERROR "BIP-39 English word list not found at ${VORNA_BIP39_LIST}; "
                      "install python3-mnemonic (scripts/packages.txt) or set VORNA_BIP39_LIST")
endif()
file(SHA256 ${VORNA_BIP39_LIST} _bip39_actual)
if(NOT _bip39_actual STREQUAL _bip39_sha256)
  message(FATAL_ERROR "BIP-39 English word list ${VORNA_BIP39_LIST} has SHA-256 ${_bip39_actual}, "
                      "expected ${_bip39_sha256}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORNA_BIP39_LIST})

file(STRINGS ${VORNA_BIP39_LIST} _bip39_words)
list(LENGTH _bip39_words _bip39_count)
if(NOT _bip39_count EQUAL 2048)
  message(FATAL_ERROR "BIP-39 English word list has ${_bip39_count} words, expected 2048")
endif()
set(_bip39_body "")
foreach(_w IN LISTS _bip39_words)
  if(NOT _w MATCHES "^[a-z]+$")
    message(FATAL_ERROR "BIP-39 English word list holds an unexpected entry: '${_w}'")
  endif()
  string(APPEND _bip39_body "    \"${_w}\",\n")
endforeach()

set(VORNA_BIP39_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/bip39_english.cpp)
set(_bip39_text "// Generated from ${VORNA_BIP39_LIST} at configure time; do not edit.
#include \"vorna/core/bip39.hpp\"

namespace vorna::core {

const std::array<std::string_view, kBip39WordCount> kBip39English = {
${_bip39_body}};

}  // namespace vorna::core
")
# Rewritten only when the content changes, so a re-configure does not force a rebuild.
file(CONFIGURE OUTPUT ${VORNA_BIP39_SOURCE} CONTENT "${_bip39_text}" @ONLY)
