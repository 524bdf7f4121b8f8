# Properties of the GoogleTest cases by name. The names are known only once the test binaries
# have listed them, so this file is read by ctest itself, from each binary's test file, with
# VORNA_RULE_TESTS holding that binary's names.
#
#   label netns   makes network namespaces of its own (root only; skipped otherwise). Their
#                 names carry the process id and every address lives inside them, so such
#                 tests run side by side: select them with -L netns, leave them out with -LE netns.
#   label heavy   minutes rather than seconds under the sanitizers; COST starts them first, so
#                 that a parallel run does not end waiting for one that started late.
#   PROCESSORS 2  two busy processes (a peer program and its client, two runtimes moving data):
#                 ctest -j counts both cores, so the machine is not loaded more than it counts.
# No test binds a fixed port or a fixed namespace name; one that does gets a RESOURCE_LOCK here.

set(_vorna_netns "^(InterfacePinning\\.PinnedSocketLeavesThroughItsInterface|QuicNetns\\..*|LanesToolNetns\\..*|SpeedtestNetns\\..*|QuicPeer\\.EchoAndCloseSurviveALossyPath|NatLab[A-Za-z]*\\..*|Rows/NatMatrix\\..*)$")
set(_vorna_heavy "^(Crypto/PortableRun\\..*|MlDsa65Accumulated\\.TenThousandIterations|MlKem768Accumulated\\.TenThousand.*|SessionTest\\.UnreadDatagramsBeyondTheBoundDropTheOldest|CatalogDeltaPass\\.ReceiverCopyFollowsRandomEdits|QuicPeer\\.ServesClientsAtTheSameTimeAndStopsOnSigterm|CatalogTree\\.TenThousandFilesWalkedHashedAndCached|CatalogMessage\\.DeepPathsMakeSmallerPagesThatStillFitAFrame|Blake3Files\\.ChunkValuesAndRootsForTheSizeTable|QuicNetns\\.LossyDelayedWireCarriesAStreamIntactWithoutStalls)$")
set(_vorna_two_cores "^(QuicPeer\\..*|QuicInterop\\..*|LanesTool(Session|Quic|Netns)\\..*|VornaTls\\..*|QuicNetns\\..*|SpeedtestRun\\..*|SpeedtestNetns\\..*)$")

foreach(_t IN LISTS VORNA_RULE_TESTS)
  set(_labels unit)
  set(_props)
  if(_t MATCHES "${_vorna_netns}")
    list(APPEND _labels netns)
  endif()
  if(_t MATCHES "${_vorna_heavy}")
    list(APPEND _labels heavy)
    list(APPEND _props COST 1000)
  endif()
  if(_t MATCHES "${_vorna_two_cores}")
    list(APPEND _props PROCESSORS 2)
  endif()
  if(_props OR NOT _labels STREQUAL "unit")
    set_tests_properties("${_t}" PROPERTIES LABELS "${_labels}" ${_props})
  endif()
endforeach()
