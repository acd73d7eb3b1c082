' Quit from inside a Sub stops the rest of the script, the caller's lines too.
Sub Leave
  Host.Echo "leaving"
  Host.Quit 4
  Host.Echo "not reached in the Sub"
End Sub
Leave
Host.Echo "not reached after the Sub"
