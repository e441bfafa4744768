# Builds the web interface into DIST: "npm ci" in the source folder when its lock file changed
# since the last install, then "npm run build". Several build trees of one checkout share the
# source folder's node_modules, so both steps run under a lock.

file(LOCK "${SOURCE}/.npm.lock" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE lock_result)
if(NOT lock_result STREQUAL "0")
  message(FATAL_ERROR "web interface: could not lock ${SOURCE}/.npm.lock: ${lock_result}")
endif()

file(SHA256 "${SOURCE}/package-lock.json" lock_hash)
set(installed "")
if(EXISTS "${SOURCE}/node_modules/.tavmin-installed")
  file(READ "${SOURCE}/node_modules/.tavmin-installed" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web interface: npm ci failed (${rc})")
  endif()
  file(WRITE "${SOURCE}/node_modules/.tavmin-installed" "${lock_hash}")
endif()

set(ENV{TAVMIN_WEBUI_OUT} "${DIST}")
set(ENV{TAVMIN_WEB_ORIGIN} "${ORIGIN}")
execute_process(COMMAND "${NPM}" run build --silent -- --logLevel warn
                WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web interface: npm run build failed (${rc})")
endif()
file(TOUCH "${STAMP}")
