' The test class's events call the script's Subs; a Sub's assignment to a by-reference
' argument reaches the class.
T.Label = "from script"
Host.Echo "label", T.Label, T.Twice(21)
T.Start 2, 10

Sub T_Tick(number, text)
  Host.Echo "tick", number, text
  text = "reply " & number
End Sub

Sub T_Done(count)
  Host.Echo "done", count, T.LastReply
  Host.Quit 0
End Sub
