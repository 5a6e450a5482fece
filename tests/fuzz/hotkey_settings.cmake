zx_fuzz(NAME hotkey_settings_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hotkey_settings_fuzz.cpp
  LIBS controlpanel_units
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/hotkey_settings)
