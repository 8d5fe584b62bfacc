# Root transaction scripts: static checks, then every case on the simulated MPC under each shell.
# The scripts do not depend on the build, so only the plain development build runs them.
if (KVO_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()
endif()
add_test(NAME scripts.static
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/scripts/static-checks.sh ${KVO_PRODUCT_DIR})
# Each case set is a test of its own, so that ctest spreads them over both cores; the limits leave room for a
# machine several times slower than an idle one.
foreach(kvo_tx_shell dash busybox)
  add_test(NAME scripts.transactions.${kvo_tx_shell}
    COMMAND ${CMAKE_COMMAND} -E env KVO_TX_SCRIPTS=${KVO_PRODUCT_DIR}
      bash ${CMAKE_SOURCE_DIR}/tests/scripts/run-tests.sh ${kvo_tx_shell})
  set_tests_properties(scripts.transactions.${kvo_tx_shell} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 600)
  # a crash before every file-changing call of the transactions, on ext4 drives and on an exFAT card
  foreach(kvo_tx_set ext4 exfat)
    add_test(NAME scripts.kills.${kvo_tx_shell}.${kvo_tx_set}
      COMMAND ${CMAKE_COMMAND} -E env KVO_TX_TESTS=test_kills KVO_TX_KILL_SET=${kvo_tx_set}
        KVO_TX_SCRIPTS=${KVO_PRODUCT_DIR} bash ${CMAKE_SOURCE_DIR}/tests/scripts/run-tests.sh ${kvo_tx_shell})
    set_tests_properties(scripts.kills.${kvo_tx_shell}.${kvo_tx_set} PROPERTIES
      SKIP_RETURN_CODE 77
      TIMEOUT 900)
  endforeach()
endforeach()
