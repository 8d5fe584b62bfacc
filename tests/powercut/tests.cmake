# Power cuts at every instant of an update that keeps the user's files, replayed from the logged block devices in a
# small VM under software emulation: one case per file system. The full set is bench/power_cut.sh. Like the other
# script tests, only the plain development build runs them; the limit leaves room for a machine several times
# slower than an idle one.
if (KVO_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()
endif()
# States that lose part of the unflushed writes are sampled on exFAT, which has no journal to replay them.
set(kvo_pc_samples_ext4 -s 0)
set(kvo_pc_samples_exfat -s 1)
foreach(kvo_pc_fs ext4 exfat)
  add_test(NAME scripts.powercut.${kvo_pc_fs}
    COMMAND ${CMAKE_COMMAND} -E env KVO_TX_SCRIPTS=${KVO_PRODUCT_DIR}
      bash ${CMAKE_SOURCE_DIR}/tests/powercut/vm.sh ${kvo_pc_samples_${kvo_pc_fs}} -n 8 sc_update_mine:${kvo_pc_fs})
  # the longest tests start first, so neither core idles at the end
  set_tests_properties(scripts.powercut.${kvo_pc_fs} PROPERTIES TIMEOUT 3600 COST 10000)
endforeach()
