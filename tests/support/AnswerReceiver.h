/*
 * Records each slot call's arguments in arrival order.
 */
#pragma once

#include <QList>
#include <QObject>

// Receiver of non-blocking answers.
class AnswerReceiver : public QObject {
    Q_OBJECT

public:
    // Inner size, 2 or 1, tells which slot ran.
    QList<QList<int>> calls;

public slots:
    void onTwo(int a, int b) { calls.append({a, b}); }
    void onOne(int a) { calls.append({a}); }
};
