; Versions are numbers and dots, compared number by number: 5.10 is newer than 5.9, and 5.2, 5.2.0
; and 5.02 are the same version.

; The number at place $R1 (from 0) of the version $R0 into $R2: "" past the last one, "bad" when
; the version is not numbers and dots.
Function VersionNumber
  Push $0 ; index
  Push $1 ; character
  Push $3 ; place
  Push $4
  StrCpy $0 0
  StrCpy $3 0
  StrCpy $R2 ""
  ${If} $R0 == ""
    StrCpy $R2 "bad"
  ${EndIf}
  ${Do}
    StrCpy $1 $R0 1 $0
    ${If} $1 == ""
    ${OrIf} $1 == "."
      ${If} $3 == $R1
        ${If} $R2 == ""
          StrCpy $R2 "bad"
        ${EndIf}
        ${Break}
      ${EndIf}
      ${If} $1 == ""
        StrCpy $R2 ""
        ${Break}
      ${EndIf}
      IntOp $3 $3 + 1
    ${ElseIf} $3 == $R1
      ; A digit is the one character that reads back as itself as a number.
      IntOp $4 $1 + 0
      ${If} $4 != $1
        StrCpy $R2 "bad"
        ${Break}
      ${EndIf}
      StrCpy $R2 "$R2$1"
    ${EndIf}
    IntOp $0 $0 + 1
  ${Loop}
  ${If} $R2 != ""
  ${AndIf} $R2 != "bad"
    ; Without leading zeros, which NSIS's arithmetic would read as octal; up to nine digits, which
    ; it reads without overflow.
    ${Do}
      StrCpy $1 $R2 1
      StrLen $4 $R2
      ${If} $1 != "0"
      ${OrIf} $4 == 1
        ${Break}
      ${EndIf}
      StrCpy $R2 $R2 "" 1
    ${Loop}
    ${If} $4 > 9
      StrCpy $R2 "bad"
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
  Pop $1
  Pop $0
FunctionEnd

; CompareVersions FIRST SECOND RESULT: RESULT is 1 when FIRST is the newer, -1 when it is the
; older, 0 when they are the same version, "" when either is not a version.
!macro CompareVersions FIRST SECOND RESULT
  Push "${FIRST}"
  Push "${SECOND}"
  Call CompareVersions
  Pop ${RESULT}
!macroend

Function CompareVersions
  Exch $R5 ; second
  Exch
  Exch $R4 ; first
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R6
  Push $R7
  StrCpy $R1 0
  StrCpy $R6 ""
  StrCpy $R7 0
  ${Do}
    StrCpy $R0 $R4
    Call VersionNumber
    StrCpy $R3 $R2
    StrCpy $R0 $R5
    Call VersionNumber
    ${If} $R3 == "bad"
    ${OrIf} $R2 == "bad"
      StrCpy $R6 ""
      ${Break}
    ${EndIf}
    ${If} $R3 == ""
    ${AndIf} $R2 == ""
      StrCpy $R6 $R7
      ${Break}
    ${EndIf}
    ; A version with fewer numbers goes on with zeros. Every number is read, so that a version
    ; that is not one is never taken for older or newer.
    ${If} $R3 == ""
      StrCpy $R3 0
    ${EndIf}
    ${If} $R2 == ""
      StrCpy $R2 0
    ${EndIf}
    ${If} $R7 == 0
      ${If} $R3 > $R2
        StrCpy $R7 1
      ${ElseIf} $R3 < $R2
        StrCpy $R7 -1
      ${EndIf}
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
  StrCpy $R4 $R6
  Pop $R7
  Pop $R6
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
  Exch
  Pop $R5
  Exch $R4
FunctionEnd
