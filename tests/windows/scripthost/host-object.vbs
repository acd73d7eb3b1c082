' The host's own object and an object the engine creates itself; Quit ends the script where
' it stands, with its code.
Dim d
Set d = CreateObject("Scripting.Dictionary")
d.Add "k", "v"
Host.Echo "items", d.Count, d.Item("k")
Host.Echo "arguments", Host.ArgumentCount, Host.Argument(0), Host.Argument(1)
Host.Echo "environment", Host.Environment("MIRVO_SCRIPTHOST_TEST"), "[" & Host.Environment("MIRVO_SCRIPTHOST_UNSET") & "]"
Host.Echo "text", "grüße ✓"
Host.Quit 7
Host.Echo "not reached"
