# VARDEN_SANITIZE selects a sanitizer build for the whole tree:
#   ""          none
#   asan-ubsan  AddressSanitizer + UndefinedBehaviorSanitizer, no recovery
#   tsan        ThreadSanitizer
set(VARDEN_SANITIZE "" CACHE STRING "Sanitizer build: '', asan-ubsan or tsan")

function(varden_apply_sanitizers)
  if(VARDEN_SANITIZE STREQUAL "asan-ubsan")
    set(flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  elseif(VARDEN_SANITIZE STREQUAL "tsan")
    set(flags -fsanitize=thread -fno-omit-frame-pointer)
  elseif(VARDEN_SANITIZE STREQUAL "")
    return()
  else()
    message(FATAL_ERROR "Unknown VARDEN_SANITIZE value '${VARDEN_SANITIZE}'")
  endif()
  add_compile_options(${flags})
  add_link_options(${flags})
endfunction()
