# Configures (once) and builds the program of a game build in a folder of its
# own: cmake -P BuildGame.cmake with SOURCE, BINARY, GAME_TOML, GENERATOR,
# BUILD_TYPE, C_COMPILER, CXX_COMPILER, JOBS. Only the program and what it
# needs are built, no tests or benchmarks. The compiler cache is keyed without
# the build folder, so the objects this build shares with the main one are
# found again once either has made them.
if(NOT EXISTS ${BINARY}/CMakeCache.txt)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DQR_GAME_TOML=${GAME_TOML}
            -DQR_BUILD_TESTS=OFF -DQR_BUILD_BENCH=OFF
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${BINARY}/CMakeCache.txt)
    message(FATAL_ERROR "configuring the game build in ${BINARY} failed")
  endif()
endif()
set(ENV{CCACHE_NOHASHDIR} 1)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --parallel ${JOBS} --target quillrune
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the game program in ${BINARY} failed")
endif()
