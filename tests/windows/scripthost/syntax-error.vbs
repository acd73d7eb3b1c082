Host.Echo "never runs: the script does not compile"
If Then
Host.Quit 0
