/*
 * Turns each kind of failure into one localized message, using only the field that belongs to that
 * kind.
 */
#include "DiskAccess.h"

#include "Localization.h"


#include <cstring>

namespace quorvik {

QString DiskAccess::Failure::description() const
{
    switch (kind) {
    case Kind::notADisk:
        return localized("'%1'은(는) 디스크 장치 이름이 아닙니다.").arg(name);
    case Kind::open:
        // strerror() answers in the locale's 8-bit encoding, hence the conversion.
        return localized("디스크를 열 수 없습니다: %1")
            .arg(QString::fromLocal8Bit(std::strerror(error)));
    case Kind::engine:
        return localized("디스크를 읽는 중 오류가 났습니다: %1").arg(text);
    case Kind::noPrompt:
        return localized("디스크를 읽을 권한이 없고, 관리자 암호를 물을 방법도 없었습니다. 터미널에서 다시 실행하면 "
                          "그 자리에서 암호를 묻습니다. 또는 sudo로 실행하세요.");
    // Shares the final return, which must exist for every path.
    case Kind::denied:
        break;
    }
    return localized("디스크를 열 권한을 받지 못했습니다. 관리자 암호 입력을 취소했거나 거부되었습니다.");
}

} // namespace quorvik
