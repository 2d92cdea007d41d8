; Replacing the program files as a whole: each new file was written to $INSTDIR\.setup first; the
; old one moves to $INSTDIR\.setup-old (Windows lets a program file be renamed even while it runs)
; and the new one takes its place. After the first failure SwapIn does nothing more and names the
; file in $SwapFailed; SwapBack for every file then puts the old installation back.

Var SwapFailed

!macro SwapIn NAME
  ${If} $SwapFailed == ""
    ; Named as failed until both renames have worked (testing the error flag clears it).
    StrCpy $SwapFailed "${NAME}"
    ClearErrors
    ${If} ${FileExists} "$INSTDIR\${NAME}"
      Rename "$INSTDIR\${NAME}" "$INSTDIR\.setup-old\${NAME}"
    ${EndIf}
    ${IfNot} ${Errors}
      Rename "$INSTDIR\.setup\${NAME}" "$INSTDIR\${NAME}"
      ${IfNot} ${Errors}
        StrCpy $SwapFailed ""
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

!macro SwapBack NAME
  ${If} ${FileExists} "$INSTDIR\.setup-old\${NAME}"
    Delete "$INSTDIR\${NAME}"
    Rename "$INSTDIR\.setup-old\${NAME}" "$INSTDIR\${NAME}"
  ${ElseIfNot} ${FileExists} "$INSTDIR\.setup\${NAME}"
    ; Moved in where there was no file before.
    Delete "$INSTDIR\${NAME}"
  ${EndIf}
!macroend
