; The Windows installer of Corvane: agent.exe, console.exe and frpc.exe in
; Program Files, the console in the Start menu, the agent installed as the
; service corvane-agent, and an uninstaller listed in Apps & features.
; Built by scripts/package-windows:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.6.0 -DSTAGE=<folder of the three
;            programs> -DOUTFILE=<installer> -DICON=<corvane.ico>
;            [-DSIGN="<command that signs the file named last, in place>"] corvane.nsi
;
; Installer options: /S (silent); /SERVER=<management server address>, which
; a silent install needs; /USERS=<accounts allowed to control the agent,
; comma separated; default: the account that installs>; /ALLOWHTTP (plain
; http to a server on another machine); /D=<folder> (last, NSIS's own).
; Exit codes: 0 done, 1 cancelled, 2 options refused, 3 the service failed.
;
; Uninstaller options: /S (silent); /PURGE (also remove the data directory
; %ProgramData%\corvane, which is kept otherwise: the machine's binding and
; logs).

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include MUI2.nsh

!define PRODUCT "Corvane"
!define SERVICE "corvane-agent"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane"
!define WEBVIEW2_KEY "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (C) ${PRODUCT}"

!ifdef SIGN
  ; The uninstaller is signed too, before it goes into the installer.
  !uninstfinalize '${SIGN} "%1"'
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Var Server
Var Users
Var AllowHttp
Var ServerField
Var Purge

!insertmacro MUI_PAGE_DIRECTORY
Page custom ServerPage ServerPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; The value of the option named on the stack's top ("/SERVER=") in the
; parameters below it, onto the stack; the error flag set when the option is
; absent. A value ends at the next blank, or is quoted ("PC\John Smith").
; (FileFunc's GetOptions ends a value at any further "/", as in "https://".)
; PREFIX: "" in the installer, "un." in the uninstaller.
!macro GetOption PREFIX PARAMETERS NAME OUT
  Push "${PARAMETERS}"
  Push "${NAME}"
  Call ${PREFIX}GetOption
  Pop ${OUT}
!macroend

!macro GetOptionFunction PREFIX
Function ${PREFIX}GetOption
  Exch $1
  Exch
  Exch $0
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $0 " $0"
  StrLen $2 $1
  IntOp $2 $2 + 1
  StrLen $4 $0
  StrCpy $3 0
  find:
    IntCmp $3 $4 absent 0 absent
    StrCpy $5 $0 $2 $3
    StrCmp $5 " $1" found
    IntOp $3 $3 + 1
    Goto find
  found:
    IntOp $3 $3 + $2
    StrCpy $0 $0 "" $3
    StrCpy $1 " "
    StrCpy $5 $0 1
    StrCmp $5 '"' 0 +3
      StrCpy $0 $0 "" 1
      StrCpy $1 '"'
    StrLen $4 $0
    StrCpy $3 0
  scan:
    IntCmp $3 $4 cut 0 cut
    StrCpy $5 $0 1 $3
    StrCmp $5 $1 cut
    IntOp $3 $3 + 1
    Goto scan
  cut:
    StrCpy $0 $0 $3
    ClearErrors
    Goto done
  absent:
    StrCpy $0 ""
    SetErrors
  done:
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Exch $0
  Exch
  Pop $1
FunctionEnd
!macroend
!insertmacro GetOptionFunction ""
!insertmacro GetOptionFunction "un."

; The address must name a scheme and may hold no double quote (it goes onto
; the service's command line in quotes). Sets $0 to an error text, or "".
Function CheckServer
  StrCpy $0 ""
  StrCpy $1 $Server 8
  StrCpy $2 $Server 7
  ${If} $1 != "https://"
  ${AndIf} $2 != "http://"
    StrCpy $0 "管理服务端地址须以 https:// 或 http:// 开头:$Server"
    Return
  ${EndIf}
  StrLen $3 $Server
  StrCpy $4 0
  ${DoWhile} $4 < $3
    StrCpy $5 $Server 1 $4
    ${If} $5 == '"'
    ${OrIf} $5 == " "
      StrCpy $0 "管理服务端地址中不能有空格或引号:$Server"
      Return
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
FunctionEnd

Function .onInit
  SetShellVarContext all
  ${GetParameters} $R0
  !insertmacro GetOption "" $R0 "/SERVER=" $Server
  !insertmacro GetOption "" $R0 "/USERS=" $Users
  StrCpy $AllowHttp 0
  !insertmacro GetOption "" $R0 "/ALLOWHTTP" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == ""
    StrCpy $AllowHttp 1
  ${EndIf}
  ${If} ${Silent}
    ${If} $Server == ""
      SetErrorLevel 2
      Quit
    ${EndIf}
    Call CheckServer
    ${If} $0 != ""
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ServerPage
  !insertmacro MUI_HEADER_TEXT "管理服务端" "本机的 Agent 服务将连接此服务端。"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "管理服务端地址(例如 https://corvane.example.com):"
  Pop $0
  ${NSD_CreateText} 0 26u 100% 12u $Server
  Pop $ServerField
  ${If} $Users == ""
    StrCpy $1 "Agent 以系统服务运行,开机自动启动;执行本次安装的账户可在控制台中绑定本机。"
  ${Else}
    StrCpy $1 "Agent 以系统服务运行,开机自动启动;可在控制台中绑定本机的账户:$Users"
  ${EndIf}
  ${NSD_CreateLabel} 0 48u 100% 36u $1
  Pop $0
  nsDialogs::Show
FunctionEnd

Function ServerPageLeave
  ${NSD_GetText} $ServerField $Server
  Call CheckServer
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION $0
    Abort
  ${EndIf}
  StrCpy $1 $Server 7
  ${If} $1 == "http://"
  ${AndIf} $AllowHttp != 1
    MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 \
      "以明文 http 连接其他机器上的服务端时,密码与令牌将不加密传输。仍然使用 $Server 吗?" IDYES +2
    Abort
    StrCpy $AllowHttp 1
  ${EndIf}
FunctionEnd

; The console's window needs the Microsoft Edge WebView2 Runtime, registered
; per machine (32-bit registry view) or for the user.
Function CheckWebView2
  SetRegView 32
  ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_KEY}" "pv"
  SetRegView 64
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_KEY}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "未找到 Microsoft Edge WebView2 运行时"
    MessageBox MB_OK|MB_ICONINFORMATION \
      "本机未安装 Microsoft Edge WebView2 运行时:Corvane 控制台将提议改在默认浏览器中打开。$\r$\n$\r$\n若要使用控制台窗口,请从 ${WEBVIEW2_URL} 下载并安装 WebView2 运行时(Evergreen)。" \
      /SD IDOK
  ${Else}
    DetailPrint "Microsoft Edge WebView2 运行时 $0"
  ${EndIf}
FunctionEnd

Section "Corvane"
  SetShellVarContext all
  ; The service of an earlier install runs agent.exe: stopped and removed
  ; before the program is replaced, installed anew below.
  ${If} ${FileExists} "$INSTDIR\agent.exe"
    nsExec::ExecToLog '"$INSTDIR\agent.exe" -uninstall-service'
    Pop $0
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${STAGE}\agent.exe"
  File "${STAGE}\console.exe"
  File "${STAGE}\frpc.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\console.exe" "" "$INSTDIR\console.exe" 0

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\console.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0

  Call CheckWebView2

  StrCpy $1 '"$INSTDIR\agent.exe" -install-service -server "$Server"'
  ${If} $Users != ""
    StrCpy $1 '$1 -control-users "$Users"'
  ${EndIf}
  ${If} $AllowHttp == 1
    StrCpy $1 '$1 -allow-insecure-http'
  ${EndIf}
  DetailPrint "安装 Agent 服务 ${SERVICE}"
  nsExec::ExecToLog $1
  Pop $0
  ${If} $0 != 0
    SetErrorLevel 3
    MessageBox MB_OK|MB_ICONSTOP \
      "Agent 服务 ${SERVICE} 未能安装或启动(代码 $0),详见安装详情。程序文件已安装,可再次运行安装程序。" \
      /SD IDOK
    Abort
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext all
  ${GetParameters} $R0
  StrCpy $Purge 0
  !insertmacro GetOption "un." $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == ""
    StrCpy $Purge 1
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "同时删除数据目录 $APPDATA\corvane 吗?其中有本机的绑定与日志;保留它,重新安装后本机仍绑定在原账户下。" \
      IDNO +2
    StrCpy $Purge 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  nsExec::ExecToLog '"$INSTDIR\agent.exe" -uninstall-service'
  Pop $0
  ${If} $0 != 0
    ; agent.exe missing or refusing: the service manager removes it.
    nsExec::ExecToLog 'sc.exe stop ${SERVICE}'
    Pop $0
    nsExec::ExecToLog 'sc.exe delete ${SERVICE}'
    Pop $0
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; A console still running keeps its files until the next restart.
  Delete /REBOOTOK "$INSTDIR\agent.exe"
  Delete /REBOOTOK "$INSTDIR\console.exe"
  Delete /REBOOTOK "$INSTDIR\frpc.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ${If} $Purge == 1
    RMDir /r "$APPDATA\corvane"
  ${EndIf}
SectionEnd
