# Builds ${DIR}/image and ${DIR}/image.elf around a small kernel of fixed bytes.
set(kernel ${DIR}/kernel.bin)
string(REPEAT "zarvo cache test kernel " 512 text)
file(WRITE ${kernel} "${text}")
execute_process(COMMAND ${TOOL} build --kernel ${kernel} -o ${DIR}/image --elf ${DIR}/image.elf
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zarvo-image build failed: ${rc}")
endif()
