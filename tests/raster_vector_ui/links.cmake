tarvik_gui_test_program(${_exe})
