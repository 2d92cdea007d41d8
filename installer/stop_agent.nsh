; StopAgent PROGRAM EXIT OUTPUT: runs "PROGRAM -quit -data-dir $INSTDIR", which asks the agent of
; the program folder to quit and waits (bounded) until its process has ended. EXIT is 0 when no
; agent of the folder runs any more; otherwise OUTPUT holds the agent's sentence of why not.
!macro StopAgent PROGRAM EXIT OUTPUT
  DetailPrint "Stopping ${PRODUCT} if it runs"
  nsExec::ExecToStack '"${PROGRAM}" -quit -data-dir "$INSTDIR"'
  Pop ${EXIT}
  Pop ${OUTPUT}
  ${If} ${EXIT} == "error"
    StrCpy ${OUTPUT} "${PROGRAM} could not be started."
  ${EndIf}
!macroend
