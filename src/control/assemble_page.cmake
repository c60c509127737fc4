# Puts the chart library (uPlot, from npm, in third_party/uplot) into the
# control page, so the page stays one self-contained answer with no request
# to anywhere else.
# Usage: cmake -DINPUT=page.html -DJS=... -DCSS=... -DOUTPUT=... -P assemble_page.cmake
file(READ "${INPUT}" page)
file(READ "${JS}" js)
file(READ "${CSS}" css)
string(FIND "${page}" "<!--@CHART_LIBRARY@-->" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${INPUT} has no <!--@CHART_LIBRARY@--> slot")
endif()
string(FIND "${js}" "</script" closes)
if(NOT closes EQUAL -1)
  message(FATAL_ERROR "${JS} would end its script element early")
endif()
string(REPLACE "<!--@CHART_LIBRARY@-->" "<style>${css}</style>\n<script>${js}</script>" page "${page}")
file(WRITE "${OUTPUT}.tmp" "${page}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
