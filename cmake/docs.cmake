# Shell completions and manual pages, written at build time from the
# programs' own option tables and help texts (src/cli/docs), into the build
# tree's share/ folder:
#   share/bash-completion/completions/qzbpcmd
#   share/zsh/site-functions/_qzbpcmd
#   share/man/man1/qzbpcmd.1, share/man/man1/qzbps-sim.1, qzbps-bluez.1, varlo-conv-sim.1
# Tests (tests/docs): the bash completion over a table of partial lines, the
# zsh completion in a zsh on a pseudo-terminal, the pages through groff and
# man with every warning on, and all of them against the program's help.
# The generator runs at build time, so not in a cross build.
if(NOT TARGET qzbpcli OR CMAKE_CROSSCOMPILING)
  return()
endif()

set(QZBP_DOCS_DIR ${CMAKE_SOURCE_DIR}/src/cli/docs)
file(GLOB qzbp_docs_sources CONFIGURE_DEPENDS ${QZBP_DOCS_DIR}/*.cpp)
list(FILTER qzbp_docs_sources EXCLUDE REGEX ".*/qzbpcmd_docs_main\\.cpp$")
add_library(qzbpdocs STATIC ${qzbp_docs_sources})
target_link_libraries(qzbpdocs PUBLIC qzbpcli PRIVATE fmt::fmt)
add_executable(qzbpcmd-docs ${QZBP_DOCS_DIR}/qzbpcmd_docs_main.cpp)
target_link_libraries(qzbpcmd-docs PRIVATE qzbpdocs)
set_target_properties(qzbpcmd-docs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)

set(QZBP_SHARE_DIR ${CMAKE_BINARY_DIR}/share)
set(QZBP_BASH_COMPLETION ${QZBP_SHARE_DIR}/bash-completion/completions/qzbpcmd)
set(QZBP_ZSH_COMPLETION ${QZBP_SHARE_DIR}/zsh/site-functions/_qzbpcmd)
set(QZBP_MAN1_DIR ${QZBP_SHARE_DIR}/man/man1)

add_custom_command(
  OUTPUT ${QZBP_BASH_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QZBP_SHARE_DIR}/bash-completion/completions
  COMMAND qzbpcmd-docs bash ${QZBP_BASH_COMPLETION}
  DEPENDS qzbpcmd-docs
  COMMENT "Writing the bash completion of qzbpcmd" VERBATIM)
add_custom_command(
  OUTPUT ${QZBP_ZSH_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QZBP_SHARE_DIR}/zsh/site-functions
  COMMAND qzbpcmd-docs zsh ${QZBP_ZSH_COMPLETION}
  DEPENDS qzbpcmd-docs
  COMMENT "Writing the zsh completion of qzbpcmd" VERBATIM)
add_custom_command(
  OUTPUT ${QZBP_MAN1_DIR}/qzbpcmd.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QZBP_MAN1_DIR}
  COMMAND qzbpcmd-docs man ${QZBP_MAN1_DIR}/qzbpcmd.1
          ${QZBP_DOCS_DIR}/qzbpcmd.intro.roff ${QZBP_DOCS_DIR}/qzbpcmd.tail.roff
  DEPENDS qzbpcmd-docs ${QZBP_DOCS_DIR}/qzbpcmd.intro.roff ${QZBP_DOCS_DIR}/qzbpcmd.tail.roff
  COMMENT "Writing the manual page qzbpcmd(1)" VERBATIM)
set(qzbp_docs_outputs ${QZBP_BASH_COMPLETION} ${QZBP_ZSH_COMPLETION} ${QZBP_MAN1_DIR}/qzbpcmd.1)
# A simulator's page: its --help between a written introduction and tail
# (src/cli/docs/<program>.intro.roff, .tail.roff).
function(qzbp_help_man program summary)
  if(NOT TARGET ${program})
    return()
  endif()
  set(intro ${QZBP_DOCS_DIR}/${program}.intro.roff)
  set(tail ${QZBP_DOCS_DIR}/${program}.tail.roff)
  add_custom_command(
    OUTPUT ${QZBP_MAN1_DIR}/${program}.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QZBP_MAN1_DIR}
    COMMAND qzbpcmd-docs help-man ${QZBP_MAN1_DIR}/${program}.1 $<TARGET_FILE:${program}> ${program} "${summary}"
            ${intro} ${tail}
    DEPENDS qzbpcmd-docs ${program} ${intro} ${tail}
    COMMENT "Writing the manual page ${program}(1)" VERBATIM)
  set(qzbp_docs_outputs ${qzbp_docs_outputs} ${QZBP_MAN1_DIR}/${program}.1 PARENT_SCOPE)
endfunction()
qzbp_help_man(qzbps-sim "simulated QZBP devices for trying and testing qzbpcmd")
qzbp_help_man(qzbps-bluez "fake BlueZ with simulated QZBP devices behind BLE modules")
# varlo-conv-sim's page is written by hand (vci_sim/, beside the program).
if(TARGET varlo-conv-sim)
  add_custom_command(
    OUTPUT ${QZBP_MAN1_DIR}/varlo-conv-sim.1
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/vci_sim/varlo-conv-sim.1 ${QZBP_MAN1_DIR}/varlo-conv-sim.1
    DEPENDS ${CMAKE_SOURCE_DIR}/vci_sim/varlo-conv-sim.1
    COMMENT "Copying the manual page varlo-conv-sim(1)" VERBATIM)
  list(APPEND qzbp_docs_outputs ${QZBP_MAN1_DIR}/varlo-conv-sim.1)
endif()
add_custom_target(qzbp-docs ALL DEPENDS ${qzbp_docs_outputs})

if(QZBP_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(test_cli_docs ${CMAKE_SOURCE_DIR}/tests/docs/docs_generator_test.cpp)
  target_link_libraries(test_cli_docs PRIVATE qzbpdocs GTest::gtest GTest::gtest_main)
  set_target_properties(test_cli_docs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(test_cli_docs PROPERTIES LABELS cli DISCOVERY_TIMEOUT 60)
  add_test(NAME docs_bash_completion
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/docs/bash_completion_test.sh ${QZBP_BASH_COMPLETION})
  set_tests_properties(docs_bash_completion PROPERTIES LABELS cli)
  add_test(NAME docs_zsh_completion
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/docs/zsh_completion_test.sh ${QZBP_SHARE_DIR}/zsh/site-functions)
  set_tests_properties(docs_zsh_completion PROPERTIES LABELS cli SKIP_RETURN_CODE 77)
  add_test(NAME docs_man_pages
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/docs/man_pages_test.sh ${QZBP_MAN1_DIR})
  set_tests_properties(docs_man_pages PROPERTIES LABELS cli)
  add_test(NAME docs_follow_help
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/docs/docs_follow_help_test.sh $<TARGET_FILE:qzbpcmd>
                   ${QZBP_BASH_COMPLETION} ${QZBP_ZSH_COMPLETION} ${QZBP_MAN1_DIR}/qzbpcmd.1)
  set_tests_properties(docs_follow_help PROPERTIES LABELS e2e)
endif()
