# Generates de_DE.UTF-8 (decimal comma) into OUT for the locale tests.
file(MAKE_DIRECTORY ${OUT})
if(NOT EXISTS ${OUT}/de_DE.UTF-8/LC_NUMERIC)
  execute_process(COMMAND localedef -i de_DE -f UTF-8 ${OUT}/de_DE.UTF-8
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  # localedef exits 1 when it only issued warnings; the files are written.
  if(NOT EXISTS ${OUT}/de_DE.UTF-8/LC_NUMERIC)
    message(FATAL_ERROR "localedef could not generate de_DE.UTF-8 (exit ${rc})")
  endif()
endif()
